// The report DST/korvandel-batch.tsv: one line per input, "path TAB state
// TAB status TAB detail", the fields escaped; written as the runs end, put in
// the order of the inputs at the end, and read back by --resume.
#ifndef KORVANDEL_BATCH_REPORT_HPP
#define KORVANDEL_BATCH_REPORT_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "tree.hpp"

namespace kb {

constexpr const char* REPORT_NAME = "korvandel-batch.tsv";
constexpr const char* REPORT_TEMP = "korvandel-batch.tsv.new";

// Report fields: tab, line feed, carriage return and backslash escaped.
void append_escaped(std::string& line, const std::string& field);
std::string unescape(const std::string& field);

std::string report_line(const Tree& tree, std::size_t i);

// The path of a report line (without its line feed) that gives its input as
// converted; false for any other line.
bool converted_path(const std::string& line, std::string& path);

// Reads the report of the last batch (report_native) and marks the pending
// inputs that it gives as converted DONE_BEFORE. A last line that the last
// batch did not finish is left out.
void mark_converted(Tree& tree, const std::string& report_native);

// The report being written.
struct ReportFile {
    std::intptr_t file = -1;
    // Whether the lines came in the order of the inputs, so that the report
    // need not be written again at the end.
    bool in_order = true;
    std::size_t last_reported = 0;
    bool failed = false;
    std::string error;
};

// Appends the input's line; a write that fails ends the report.
void report(ReportFile& file, const Tree& tree, std::size_t i);
// Reports the inputs known before any run (done before, not run); returns
// how many are left to run.
std::size_t report_settled(ReportFile& file, const Tree& tree);
// Writes the whole report again in the order of the inputs, through
// REPORT_TEMP renamed over it, unless it is in order already or failed.
// False when it could not be put in order.
bool rewrite_report(const ReportFile& file, const Tree& tree, const std::string& dst_native);

}  // namespace kb

#endif
