// What the batch shows: the progress line counts the stopped runs apart from
// the failed ones, and the summary gives the inputs never started as one
// count line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display.hpp"
#include "tree.hpp"

namespace {

// Every input sits in folder 0, whose path is empty, so the summary shows bare names. Inputs and
// states are pushed in step because one index serves both, and each input starts as converted so
// that a test sets only the outcomes that differ.
kb::Tree tree_of(const std::vector<std::string>& names) {
    kb::Tree tree;
    tree.folders.push_back(kb::Folder{kb::add_string(tree.folder_paths, ""), 1});
    for (const std::string& name : names) {
        tree.inputs.push_back(kb::Input{0, tree.names.add(name.data(), name.size()), kb::NO_OUTCOME});
        tree.states.push_back(kb::CONVERTED);
    }
    return tree;
}

// Joins the pieces handed to the callback, so the tests compare the whole text however it is cut
// up.
std::string summary(const kb::Tree& tree, int status) {
    std::string text;
    kb::write_summary(tree, "", status, [&text](const std::string& piece) { text += piece; });
    return text;
}

TEST(BatchDisplay, TheInputsNeverStartedAreOneCountLine) {
    // Input 0 stays converted, 1 fails and 2 is stopped. Inputs 3 to 5 never start, so interrupted
    // counts 4 while only c.rec has a line of its own.
    kb::Tree tree = tree_of({"a.rec", "b.rec", "c.rec", "d.rec", "e.rec", "f.rec"});
    kb::set_outcome(tree, 1, kb::FAILED, true, -3, "Erreur");
    kb::set_outcome(tree, 2, kb::INTERRUPTED, false, 0, "stopped");
    for (std::size_t i = 3; i < 6; ++i) {
        kb::set_outcome(tree, i, kb::INTERRUPTED, false, 0, kb::NOT_STARTED);
    }
    EXPECT_EQ(summary(tree, 130),
              "converted: 1\nfailed: 1\nnot run: 0\ninterrupted: 4\n"
              "failed: b.rec (-3): Erreur\n"
              "interrupted: c.rec: stopped\n"
              "interrupted: 3 not started\n"
              "batch status: 130\n");
    // None not started: no count line.
    kb::Tree plain = tree_of({"a.rec"});
    kb::set_outcome(plain, 0, kb::INTERRUPTED, false, 0, "stopped");
    EXPECT_EQ(summary(plain, 130),
              "converted: 0\nfailed: 0\nnot run: 0\ninterrupted: 1\n"
              "interrupted: a.rec: stopped\nbatch status: 130\n");
}

TEST(BatchDisplay, TheProgressLineCountsStoppedRunsApart) {
    kb::ProgressCounts counts;
    // 7 done in 7.0 gives 1 files/s, and the 20 - 7 = 13 remaining give 0:00:13.
    counts.done = 7;
    counts.total = 20;
    counts.failed = 1;
    counts.stopped = 3;
    std::string line = kb::progress_line(counts, 7.0, true);
    // rfind from position 0 matches a prefix only, so whatever follows "left" is not pinned down.
    EXPECT_EQ(line.rfind("\r7/20 done, 1 failed, 3 stopped, 1 files/s, 0:00:13 left", 0), 0U) << line;
    EXPECT_EQ(line.back(), '\n');
    counts.stopped = 0;
    line = kb::progress_line(counts, 7.0, false);
    EXPECT_EQ(line.rfind("\r7/20 done, 1 failed, 1 files/s, 0:00:13 left", 0), 0U) << line;
    EXPECT_NE(line.back(), '\n');
}

}  // namespace
