// The ceiling of -j: the most runs at a time under the limits in force (the
// user's processes, the descriptors, the system's cap), and the one line that
// says -j was cut.
#include <string>

#include <gtest/gtest.h>

#include "pool.hpp"

namespace {

kb::RunLimits limits(std::uint64_t processes, std::uint64_t descriptors, unsigned cap) {
    kb::RunLimits l;
    l.processes = processes;
    l.descriptors = descriptors;
    l.cap = cap;
    return l;
}

TEST(BatchPool, TheCeilingIsTheLowestLimit) {
    struct Case {
        kb::RunLimits limits;
        unsigned jobs;
        std::string why;
    };
    const Case cases[] = {
        {limits(0, 0, 1024), 1024, "the most runs at a time"},
        {limits(0, 1040, 1024), 1024, "the most runs at a time"},  // 1024 logs and the batch's 16 fit
        {limits(0, 1039, 1024), 1023, "at most 1039 open files (ulimit -n), 16 kept for the batch"},
        {limits(0, 1024, 1024), 1008, "at most 1024 open files (ulimit -n), 16 kept for the batch"},
        {limits(5, 0, 1024), 4, "at most 5 processes for the user (ulimit -u)"},  // the batch is one of them
        {limits(1025, 0, 1024), 1024, "the most runs at a time"},
        {limits(1024, 0, 1024), 1023, "at most 1024 processes for the user (ulimit -u)"},
        {limits(5, 40, 1024), 4, "at most 5 processes for the user (ulimit -u)"},
        {limits(100, 40, 1024), 24, "at most 40 open files (ulimit -n), 16 kept for the batch"},
        {limits(1, 0, 1024), 1, "at most 1 processes for the user (ulimit -u)"},  // never below one run
        {limits(0, 10, 1024), 1, "at most 10 open files (ulimit -n), 16 kept for the batch"},
        {limits(0, 0, 63), 63, "the most runs at a time"},
    };
    for (const Case& c : cases) {
        kb::JobsCeiling ceiling = kb::jobs_ceiling(c.limits);
        EXPECT_EQ(ceiling.jobs, c.jobs) << c.why;
        EXPECT_EQ(ceiling.why, c.why);
    }
}

TEST(BatchPool, ACutIsSaidInOneLine) {
    kb::JobsCeiling ceiling = kb::jobs_ceiling(limits(0, 0, 1024));
    EXPECT_EQ(kb::jobs_cut_message(2000, ceiling), "korvandel-batch: -j 2000 cut to 1024: the most runs at a time\n");
    EXPECT_EQ(kb::jobs_cut_message(1024, ceiling), "");
    EXPECT_EQ(kb::jobs_cut_message(0, ceiling), "");  // no -j: the default is cut without a word
    EXPECT_EQ(kb::jobs_cut_message(8, kb::jobs_ceiling(limits(5, 0, 1024))),
              "korvandel-batch: -j 8 cut to 4: at most 5 processes for the user (ulimit -u)\n");
}

}  // namespace
