// The report DST/korvandel-batch.tsv (a part's: DST/korvandel-batch.K-of-N.tsv):
// one line per input, "path TAB state TAB status TAB detail TAB size TAB
// time", the fields escaped; written as the runs end, put in the order of
// the inputs at the end, and read back by --resume.
#ifndef KORVANDEL_BATCH_REPORT_HPP
#define KORVANDEL_BATCH_REPORT_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "tree.hpp"

namespace kb {

// The batch's own files in DST: the report, the new report renamed over it,
// the lock held while the batch runs; a part's own (korvandel-batch.K-of-N.tsv,
// korvandel-batch.K-of-N.lock), so that N parts run at once into one DST.
std::string report_name(const Part& part);
std::string report_temp_name(const Part& part);
std::string lock_name(const Part& part);

// Report fields: tab, line feed, carriage return and backslash escaped.
void append_escaped(std::string& line, const std::string& field);
std::string unescape(const std::string& field);

// A time in nanoseconds since the epoch as seconds, a point and nine
// digits ("1735689600.000000001", "-0.500000000"), which date -d @ reads;
// and back (false for anything else).
std::string time_text(std::int64_t ns);
bool parse_time(const std::string& text, std::int64_t& ns);
// The size and time fields, "-" each for an unknown stamp; and back.
std::string stamp_fields(const Stamp& stamp);
bool parse_stamp(const std::string& size, const std::string& time, Stamp& stamp);

std::string report_line(const Tree& tree, std::size_t i);

// The path and stamp of a report line (without its line feed) that gives
// its input as converted, with a known stamp; false for any other line.
bool converted_entry(const std::string& line, std::string& path, Stamp& stamp);

// Whether --resume takes an input (its path and its stamp now) as done: the
// earlier report's line gives it as converted, with the same size and time,
// and its .dat and .log are there. Any other input runs again.
bool done_before(const std::string& line, const std::string& path, const Stamp& now, bool outputs_there);

// Reads the report of the last batch in dst_native and marks DONE_BEFORE
// the pending inputs that done_before takes as done. A last line that the
// last batch did not finish is left out.
void mark_converted(Tree& tree, const std::string& dst_native);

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
// Makes the report: the lines known before any run written into a new file,
// which then replaces the last batch's report, so that a batch killed
// before it leaves the last report whole. The runs' lines are appended to it.
// False with error when it cannot be made (nothing was run).
bool start_report(ReportFile& file, const Tree& tree, const std::string& dst_native, std::size_t& pending,
                  std::string& error);
// Writes the whole report again in the order of the inputs, through a new
// file renamed over it, unless it is in order already or failed.
// False when it could not be put in order.
bool rewrite_report(const ReportFile& file, const Tree& tree, const std::string& dst_native);

}  // namespace kb

#endif
