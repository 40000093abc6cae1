// What a finished run's log and exit say about its input.
#ifndef KORVANDEL_BATCH_LOG_READING_HPP
#define KORVANDEL_BATCH_LOG_READING_HPP

#include <cstdint>
#include <string>

#include "batch_platform.hpp"
#include "tree.hpp"

namespace kb {

// The error line of a log, as the report gives it: the first line after the
// two banner lines that is not the result line, else the result line; its
// line end and trailing blanks left out. Empty when the log has neither.
//
// The result line is the last line korvandel prints, and the paths in it may
// hold line feeds (POSIX names can): it runs from its first line to the end
// of the log, and its status is what follows its last " = ".
extern const char RESULT_PREFIX[];

struct LogReading {
    bool has_result = false;    // a result line that ends in a line feed
    std::string result_status;  // the number at the end of the result line
    std::string error_line;
    std::string result_line;
};

LogReading read_log_text(const std::string& text);

// The input's state after its run, with the status and detail the report
// gives it (detail in the console's text).
struct RunVerdict {
    State state = FAILED;
    bool has_status = false;
    std::int32_t status = 0;
    std::string detail;
};

// stopping: the batch was interrupted while the run went on; a run that
// then ends by a signal or without its result line is interrupted
// "stopped".
RunVerdict classify_run(const RunEnd& end, const std::string& log, bool stopping);

}  // namespace kb

#endif
