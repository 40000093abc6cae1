// The runs of a batch: up to jobs at a time, each one finished and reported
// as it ends, until every input is done or the batch is interrupted.
#ifndef KORVANDEL_BATCH_POOL_HPP
#define KORVANDEL_BATCH_POOL_HPP

#include <cstddef>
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
};

// Runs the pending inputs; the ones never started are interrupted "not
// started". Returns whether the batch was interrupted.
bool run_pool(Pool& pool);

// The exit status of a finished batch.
int batch_status(const Tree& tree, bool walk_failed, bool report_failed, bool interrupted);

}  // namespace kb

#endif
