// The runs of a batch: up to jobs at a time, each one finished and reported
// as it ends, until every input is done or the batch is interrupted.
#ifndef KORVANDEL_BATCH_POOL_HPP
#define KORVANDEL_BATCH_POOL_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch_platform.hpp"
#include "display.hpp"
#include "report.hpp"
#include "tree.hpp"

namespace kb {

// The batch's folders and the korvandel it runs.
struct BatchPaths {
    std::string tool;
    std::string src_native, src_base;
    std::string dst_native, dst_base;
    OutFolder dst_folder;  // DST, open once made
};

struct Pool {
    const BatchPaths& paths;
    Tree& tree;
    ReportFile& report;
    Progress& progress;
    unsigned jobs;
    std::size_t total;  // the inputs to run
    std::vector<Run> runs{};
    std::size_t next = 0;  // the next input to look at
    std::size_t done = 0;
    std::size_t failed = 0;
    bool stopping = false;
    std::string log{};
    std::size_t stopped = 0;  // runs ended by the batch's stopping
    // A start waits for a run to end: it lacked a process or a descriptor.
    bool blocked = false;
    int escalation = 0;  // 2: the runs were sent SIGTERM, 3: SIGKILL
    // Why the runs could no longer be waited for; then the runs left are
    // ended and interrupted "stopped".
    std::string wait_error{};
};

// Runs the pending inputs; the ones never started are interrupted "not
// started". Returns whether the batch was interrupted.
bool run_pool(Pool& pool);

// The descriptors the batch keeps for itself besides one log per run: the
// standard ones, the report, its folders.
constexpr std::uint64_t OWN_DESCRIPTORS = 16;

// The most runs at a time under the limits in force, and why, for the line
// that says -j was cut.
struct JobsCeiling {
    unsigned jobs = 1;
    std::string why;
};
JobsCeiling jobs_ceiling(const RunLimits& limits);
// The line said on standard error when -j asked (0: not given) is cut to the
// ceiling; empty when it is not cut.
std::string jobs_cut_message(unsigned asked, const JobsCeiling& ceiling);

// The exit status of a finished batch.
int batch_status(const Tree& tree, bool walk_failed, bool report_failed, bool interrupted);

}  // namespace kb

#endif
