// The name rules: which entries are inputs, their outputs, and the inputs of
// one folder that would write one output.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "names.hpp"

namespace {

TEST(BatchNames, InputsAreNamedRecInAnyCase) {
    for (const char* name : {"x.rec", "X.REC", "a.b.ReC", "..rec", " .rec", ".rec", ".REC"}) {
        EXPECT_TRUE(kb::has_rec_suffix(name)) << name;
        EXPECT_TRUE(kb::is_input(kb::ENTRY_FILE, name)) << name;
    }
    // \xC9 is E acute, which | 0x20 turns into e acute, not e.
    for (const char* name :
         {"x.re", "xrec", "rec", ".re", "", "x.rec.bak", "x.recx", "x_rec", "x.r\xC9\x63", "x.REd"}) {
        EXPECT_FALSE(kb::has_rec_suffix(name)) << name;
        EXPECT_FALSE(kb::is_input(kb::ENTRY_FILE, name)) << name;
    }
    EXPECT_TRUE(kb::is_input(kb::ENTRY_OTHER, "fifo.rec"));
    EXPECT_FALSE(kb::is_input(kb::ENTRY_DIR, "folder.rec"));
    EXPECT_FALSE(kb::is_input(kb::ENTRY_SKIP, "link.rec"));
    // A link to a folder is listed by the walk, whatever its name, never run.
    EXPECT_FALSE(kb::is_input(kb::ENTRY_LINK_DIR, "link.rec"));
    EXPECT_EQ(kb::output_stem("a/b/x.REC"), "a/b/x");
    // .rec alone gives .dat and .log, and clashes with .REC.
    EXPECT_EQ(kb::output_stem("a/.rec"), "a/");
    EXPECT_EQ(kb::clashes({".REC", ".rec", "x.rec"}, false), (std::vector<std::size_t>{1, 0, kb::NO_CLASH}));
}

TEST(BatchNames, NamesThatDifferInCaseClashOnlyWhereCaseFolds) {
    const std::vector<std::string> names = {"X.rec", "x.rec", "y.rec"};
    EXPECT_EQ(kb::clashes(names, false), (std::vector<std::size_t>{kb::NO_CLASH, kb::NO_CLASH, kb::NO_CLASH}));
    EXPECT_EQ(kb::clashes(names, true), (std::vector<std::size_t>{1, 0, kb::NO_CLASH}));
    // x.rec and x.REC give one x.dat either way.
    EXPECT_EQ(kb::clashes({"x.REC", "x.rec"}, false), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(kb::clashes({"x.REC", "x.rec"}, true), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(kb::fold_name("x.rec", false), "x.rec");
    EXPECT_EQ(kb::fold_name("x.rec", true), "X.REC");
}

TEST(BatchNames, EachOfAGroupNamesOneOther) {
    // One output from the name's whole stem: the extension's case does not
    // matter even where case does not fold.
    const std::vector<std::string> names = {"A.rec", "a.REC", "a.Rec", "a.rec", "b.rec"};
    EXPECT_EQ(kb::clashes(names, false), (std::vector<std::size_t>{kb::NO_CLASH, 2, 1, 1, kb::NO_CLASH}));
    EXPECT_EQ(kb::clashes(names, true), (std::vector<std::size_t>{1, 0, 0, 0, kb::NO_CLASH}));
    EXPECT_TRUE(kb::clashes({}, true).empty());
}

TEST(BatchNames, ALargeGroupKeepsTheOrderOfTheNames) {
    // Every case of "abc.rec", in byte order: where case folds, all of them
    // clash with the first, and the first with the second.
    std::vector<std::string> names;
    for (unsigned bits = 0; bits < 64; ++bits) {
        std::string name = "abc.rec";
        for (unsigned k = 0; k < 6; ++k) {
            std::size_t at = k < 3 ? k : k + 1;
            if ((bits >> (5 - k) & 1U) == 0) {
                name[at] = static_cast<char>(name[at] - 'a' + 'A');
            }
        }
        names.push_back(name);
    }
    ASSERT_TRUE(std::is_sorted(names.begin(), names.end()));
    std::vector<std::size_t> want(names.size(), 0);
    want[0] = 1;
    EXPECT_EQ(kb::clashes(names, true), want);
}

}  // namespace
