// What the batch shows: the progress line on standard error (a terminal
// only) and the summary on standard output.
#ifndef KORVANDEL_BATCH_DISPLAY_HPP
#define KORVANDEL_BATCH_DISPLAY_HPP

#include <cstddef>
#include <functional>
#include <string>

#include "tree.hpp"

namespace kb {

// h:mm:ss, rounded to the second.
std::string format_seconds(double seconds);

// The detail of an input that a stopping batch never started.
extern const char NOT_STARTED[];

// What the progress line counts: the runs ended (done) of total, and among
// them the failed ones and those the batch stopped.
struct ProgressCounts {
    std::size_t done = 0;
    std::size_t total = 0;
    std::size_t failed = 0;
    std::size_t stopped = 0;
};

// The progress line after elapsed seconds: it starts with a carriage return
// and is padded with blanks over what a longer line left, so that no
// terminal control sequence is needed (a Windows console shows them as
// text); the final one ends the line. The stopped runs are named only when
// there are some.
std::string progress_line(const ProgressCounts& counts, double elapsed, bool final);

struct Progress {
    bool shown = false;
    double start = 0;
    double last = 0;
};

// Writes the progress line, at most four times a second but for the final one.
void show_progress(Progress& progress, const ProgressCounts& counts, bool final);

// The summary: the counts, then each input that did not convert (those not
// started as one count line, however many they are), then the report's
// failure (report_error, when not empty) and the batch's status.
// Handed to sink in pieces, so that a batch of a million failures needs no
// more memory for it than one piece.
void write_summary(const Tree& tree, const std::string& report_error, int status,
                   const std::function<void(const std::string&)>& sink);

}  // namespace kb

#endif
