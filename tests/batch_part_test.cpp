// Parts of a batch: the K/N notation and its refusals, the hash that gives
// each input its part (pinned: a changed hash would move inputs between the
// parts of reports already written), the names of a part's files, and the
// reports of another split that --resume refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "part.hpp"

namespace {

TEST(BatchPart, Notation) {
    struct Case {
        const char* text;
        bool ok;
        unsigned k, n;
    };
    const Case cases[] = {
        {"1/1", true, 1, 1},
        {"2/3", true, 2, 3},
        {"3/3", true, 3, 3},
        {"01/003", true, 1, 3},
        {"999999/999999", true, 999999, 999999},
        {"0/3", false, 0, 0},
        {"4/3", false, 0, 0},
        {"1/0", false, 0, 0},
        {"0/0", false, 0, 0},
        {"text", false, 0, 0},
        {"", false, 0, 0},
        {"/", false, 0, 0},
        {"1/", false, 0, 0},
        {"/3", false, 0, 0},
        {"1/3/3", false, 0, 0},
        {"-1/3", false, 0, 0},
        {"1/-3", false, 0, 0},
        {"+1/3", false, 0, 0},
        {" 1/3", false, 0, 0},
        {"1 /3", false, 0, 0},
        {"1/3 ", false, 0, 0},
        {"1.0/3", false, 0, 0},
        {"1/1000000", false, 0, 0},
        {"1:3", false, 0, 0},
        {"1-of-3", false, 0, 0},
    };
    for (const Case& c : cases) {
        kb::Part part{7, 9};
        EXPECT_EQ(kb::parse_part(c.text, part), c.ok) << c.text;
        EXPECT_EQ(part.k, c.ok ? c.k : 7) << c.text;
        EXPECT_EQ(part.n, c.ok ? c.n : 9) << c.text;
    }
}

TEST(BatchPart, HashOfTheShownPath) {
    // FNV-1a 64 of the path's bytes, as published for the empty string, "a"
    // and "foobar"; then the part, the hash modulo N plus 1.
    EXPECT_EQ(kb::fnv1a(kb::FNV_OFFSET, "", 0), 0xCBF29CE484222325ULL);
    EXPECT_EQ(kb::fnv1a(kb::FNV_OFFSET, "a", 1), 0xAF63DC4C8601EC8CULL);
    EXPECT_EQ(kb::fnv1a(kb::FNV_OFFSET, "foobar", 6), 0x85944171F73967E8ULL);
    // Hashed in two pieces, as the walk does (the folder's path, then each
    // name), it is the same.
    EXPECT_EQ(kb::fnv1a(kb::fnv1a(kb::FNV_OFFSET, "a/", 2), "x.rec", 5), 0xE1D0C6C582C62867ULL);
    struct Case {
        std::string path;
        unsigned n, part;
    };
    const Case cases[] = {
        {"a/x.rec", 3, 1},
        {"a/x.rec", 8, 8},
        {"foobar", 8, 1},
        {"a", 3, 2},
        {"d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9.rec", 3, 1},  // UTF-8, as on Windows
        {"d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9.rec", 8, 4},
        {"a/x.rec", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kb::part_of(c.path, c.n), c.part) << c.path << " in " << c.n;
    }
}

TEST(BatchPart, FilesOfAPart) {
    EXPECT_EQ(kb::batch_file_stem(kb::Part{}), "korvandel-batch");
    EXPECT_EQ(kb::batch_file_stem(kb::Part{2, 3}), "korvandel-batch.2-of-3");
    EXPECT_EQ(kb::batch_file_stem(kb::Part{12, 100}), "korvandel-batch.12-of-100");
}

TEST(BatchPart, ReportsOfAnotherSplit) {
    struct Case {
        std::vector<std::string> names;
        kb::Part part;
        std::string other;
        unsigned n;
    };
    const std::vector<std::string> mine = {"a", "korvandel-batch.1-of-3.tsv", "korvandel-batch.3-of-3.tsv",
                                           "korvandel-batch.2-of-3.tsv.new", "x.dat"};
    const Case cases[] = {
        {{}, {1, 3}, "", 0},
        {mine, {2, 3}, "", 0},
        {mine, {1, 4}, "korvandel-batch.1-of-3.tsv", 3},
        {mine, {0, 0}, "korvandel-batch.1-of-3.tsv", 3},
        {{"korvandel-batch.tsv"}, {1, 3}, "korvandel-batch.tsv", 0},
        {{"korvandel-batch.tsv"}, {0, 0}, "", 0},
        {{"korvandel-batch.tsv.new", "korvandel-batch.lock", "korvandel-batch.1-of-3.lock"}, {1, 2}, "", 0},
        // Names that only look like a part's report are no report.
        {{"korvandel-batch.4-of-3.tsv", "korvandel-batch.0-of-3.tsv", "korvandel-batch.x-of-3.tsv",
          "korvandel-batch.1-of-.tsv", "korvandel-batch..tsv", "korvandel-batch.1of3.tsv", "Korvandel-batch.1-of-3.tsv",
          "korvandel-batch.1-of-3.TSV", "korvandel-batch.1-of-3.tsv~"},
         {1, 2},
         "",
         0},
        {{"korvandel-batch.2-of-2.tsv", "korvandel-batch.tsv"}, {1, 3}, "korvandel-batch.2-of-2.tsv", 2},
        {{"korvandel-batch.12-of-40.tsv"}, {12, 41}, "korvandel-batch.12-of-40.tsv", 40},
    };
    for (const Case& c : cases) {
        std::string name = "unchanged";
        unsigned n = 99;
        bool found = kb::other_split_report(c.names, c.part, name, n);
        EXPECT_EQ(found, !c.other.empty()) << c.part.k << "/" << c.part.n;
        EXPECT_EQ(name, found ? c.other : "unchanged") << c.part.k << "/" << c.part.n;
        EXPECT_EQ(n, found ? c.n : n) << c.part.k << "/" << c.part.n;
    }
}

}  // namespace
