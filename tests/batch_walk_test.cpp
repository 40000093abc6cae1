// The walk's loop check: a folder is a loop when it is one of the folders
// it lies in, told apart by device (or volume) and file number together.
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"

namespace {

TEST(BatchWalk, AFolderMetAgainOnItsPathIsALoop) {
    const std::vector<kb::DirId> path = {{1, 2}, {1, 7}, {3, 9}};
    EXPECT_TRUE(kb::met_on_path(path, kb::DirId{1, 2}));
    EXPECT_TRUE(kb::met_on_path(path, kb::DirId{3, 9}));
    // The same file number on another device, or another number on one of
    // the path's devices, is another folder.
    EXPECT_FALSE(kb::met_on_path(path, kb::DirId{3, 2}));
    EXPECT_FALSE(kb::met_on_path(path, kb::DirId{1, 9}));
    EXPECT_FALSE(kb::met_on_path(path, kb::DirId{2, 1}));
    EXPECT_FALSE(kb::met_on_path({}, kb::DirId{1, 2}));
    // Numbers past 32 bits (Windows file indexes, 64-bit inodes) count whole.
    EXPECT_FALSE(kb::met_on_path({{1, 0x100000005ULL}}, kb::DirId{1, 5}));
    EXPECT_TRUE(kb::met_on_path({{0x1FFFFFFFFULL, 5}}, kb::DirId{0x1FFFFFFFFULL, 5}));
}

}  // namespace
