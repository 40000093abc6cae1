// The report's fields: every byte survives the escaping, and a line holds no
// byte that would end or split it.
#include <string>

#include <gtest/gtest.h>

#include "report.hpp"
#include "tree.hpp"

namespace {

std::string escaped(const std::string& field) {
    std::string line;
    kb::append_escaped(line, field);
    return line;
}

void expect_one_field(const std::string& text) {
    EXPECT_EQ(text.find_first_of("\t\n\r"), std::string::npos) << text;
}

TEST(BatchReport, EveryByteSurvivesTheEscaping) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string alone(1, c);
        std::string between = "a";
        between += c;
        between += '\\';
        for (const std::string& field : {alone, between, std::string(3, c)}) {
            std::string e = escaped(field);
            expect_one_field(e);
            EXPECT_EQ(kb::unescape(e), field) << "byte " << b;
        }
    }
    std::string every;
    for (int b = 0; b < 256; ++b) {
        every += static_cast<char>(b);
    }
    std::string e = escaped(every);
    expect_one_field(e);
    EXPECT_EQ(kb::unescape(e), every);
    EXPECT_EQ(escaped("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e");
}

// A tree of one folder (SRC) whose inputs are named names.
kb::Tree tree_of(const std::vector<std::string>& names, kb::State state) {
    kb::Tree tree;
    tree.folders.push_back(kb::Folder{kb::add_string(tree.folder_paths, ""), 1});
    for (const std::string& name : names) {
        tree.inputs.push_back(kb::Input{0, tree.names.add(name.data(), name.size()), kb::NO_OUTCOME});
        tree.states.push_back(state);
    }
    return tree;
}

TEST(BatchReport, AConvertedLineGivesItsPathBack) {
    std::string every;  // a name holds any byte but NUL
    for (int b = 1; b < 256; ++b) {
        every += static_cast<char>(b);
    }
    kb::Tree tree = tree_of({every, "x\\t.rec", "plain.rec"}, kb::CONVERTED);
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        std::string line = kb::report_line(tree, i);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(line.find('\n'), std::string::npos);
        std::string path;
        ASSERT_TRUE(kb::converted_path(line, path)) << line;
        EXPECT_EQ(path, kb::shown_path(tree, i));
    }
    EXPECT_EQ(kb::report_line(tree, 2), "plain.rec\tconverted\t0\t-\n");
}

TEST(BatchReport, OnlyConvertedLinesAreTakenBack) {
    kb::Tree tree = tree_of({"a.rec", "b.rec"}, kb::FAILED);
    kb::set_outcome(tree, 0, kb::FAILED, true, -3, "converted\tnot");
    kb::set_outcome(tree, 1, kb::NOT_RUN, false, 0, "same output as B.rec");
    std::string path;
    for (std::size_t i = 0; i < 2; ++i) {
        std::string line = kb::report_line(tree, i);
        line.pop_back();
        EXPECT_FALSE(kb::converted_path(line, path)) << line;
    }
    EXPECT_EQ(kb::report_line(tree, 0), "a.rec\tfailed\t-3\tconverted\\tnot\n");
    EXPECT_FALSE(kb::converted_path("converted", path));
    EXPECT_FALSE(kb::converted_path("x.rec\tconverted", path));
    EXPECT_TRUE(kb::converted_path("x\\\\y.rec\tconverted\t0\t-", path));
    EXPECT_EQ(path, "x\\y.rec");
}

}  // namespace
