// The name rules: which entries are inputs, their outputs, and the inputs of
// one folder that would write one output.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "names.hpp"
#include "tree.hpp"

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

TEST(BatchNames, FoldingTakesLettersBeyondAscii) {
    // Each character by its simple upper case, as exFAT compares names:
    // one character for one, so the sharp s stays.
    EXPECT_EQ(kb::fold_name("\xC3\xA4.rec", true), "\xC3\x84.REC");                  // a with diaeresis
    EXPECT_EQ(kb::fold_name("\xC3\xA9/x", true), "\xC3\x89/X");                      // e acute, in a folder
    EXPECT_EQ(kb::fold_name("\xC3\xBF\xCE\xB1", true), "\xC5\xB8\xCE\x91");          // y diaeresis, alpha
    EXPECT_EQ(kb::fold_name("\xC3\x9F\xE2\x82\xAC", true), "\xC3\x9F\xE2\x82\xAC");  // sharp s, euro
    EXPECT_EQ(kb::fold_name("\xC3\xA4", false), "\xC3\xA4");
#ifndef _WIN32
    // Bytes that are no UTF-8 (Latin-1, overlong, a surrogate, cut short):
    // the ASCII letters alone.
    EXPECT_EQ(kb::fold_name("\xE4x", true), "\xE4X");
    EXPECT_EQ(kb::fold_name("\xC3\xA4\xC1\xA1"
                            "a",
                            true),
              "\xC3\xA4\xC1\xA1"
              "A");
    EXPECT_EQ(kb::fold_name("\xED\xA0\x80"
                            "a",
                            true),
              "\xED\xA0\x80"
              "A");
    EXPECT_EQ(kb::fold_name("a\xC3", true), "A\xC3");
#endif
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

TEST(BatchNames, WindowsDevicesInAnyCaseWithAnyExtension) {
    struct Case {
        const char* name;
        const char* device;
    };
    const Case cases[] = {
        {"nul.rec", "NUL"},
        {"NUL.txt.rec", "NUL"},
        {"aux.rec", "AUX"},
        {"Con.rec", "CON"},
        {"prn", "PRN"},
        {"com1.txt.rec", "COM1"},
        {"COM9.rec", "COM9"},
        {"lpt1", "LPT1"},
        {"LpT9.rec", "LPT9"},
        {"conin$.rec", "CONIN$"},
        {"CONOUT$", "CONOUT$"},
        {"nul .rec", "NUL"},
        {"aux  ", "AUX"},
        {"nul.", "NUL"},
        {"nul..rec", "NUL"},
        // COM and LPT with a superscript 1, 2 or 3 (UTF-8), which Windows takes as digits.
        {"COM\xC2\xB9.rec", "COM\xC2\xB9"},
        {"com\xC2\xB2.rec", "COM\xC2\xB2"},
        {"lpt\xC2\xB3", "LPT\xC2\xB3"},
        {"LPT\xC2\xB9.x.rec", "LPT\xC2\xB9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kb::reserved_device(c.name), c.device) << c.name;
        EXPECT_EQ(kb::literal_problem(c.name), std::string("a name Windows reserves: ") + c.device) << c.name;
    }
    for (const char* port : {"COM", "LPT", "com", "Lpt"}) {
        const std::string upper = port[0] == 'C' || port[0] == 'c' ? "COM" : "LPT";
        for (char digit = '1'; digit <= '9'; ++digit) {
            EXPECT_EQ(kb::reserved_device(std::string(port) + digit + ".rec"), upper + digit) << port << digit;
        }
    }
    // Names that only start like a device, or hold one after a dot.
    for (const char* name : {"console.rec", "nulx.rec", "nul_.rec", "auxiliary.rec", "com.rec", "com0.rec", "com10.rec",
                             "lpt0.rec", "COM\xC2\xB4.rec", "COM\xC2\xB9\xC2\xB9.rec", "conin.rec", "x.nul.rec",
                             ".nul.rec", " nul.rec", "n ul.rec", "", ".rec", "coM1x.rec", "lpt1$.rec"}) {
        EXPECT_EQ(kb::reserved_device(name), "") << name;
        EXPECT_EQ(kb::literal_problem(name), "") << name;
    }
}

TEST(BatchNames, TrailingDotsAndBlanksAndWholePaths) {
    EXPECT_EQ(kb::literal_problem("td."), "a name ending in a dot or a blank: td.");
    EXPECT_EQ(kb::literal_problem("sp "), "a name ending in a dot or a blank: sp ");
    EXPECT_EQ(kb::literal_problem(".."), "a name ending in a dot or a blank: ..");
    EXPECT_EQ(kb::literal_problem(".hidden"), "");
    EXPECT_EQ(kb::literal_problem(" lead"), "");
    EXPECT_EQ(kb::literal_problem("t.rec"), "");
    // Any name of the path, by either separator; the first one found.
    EXPECT_EQ(kb::path_literal_problem("td.\\t.rec"), "a name ending in a dot or a blank: td.");
    EXPECT_EQ(kb::path_literal_problem("a/b/sub/NUL.rec"), "a name Windows reserves: NUL");
    EXPECT_EQ(kb::path_literal_problem("aux\\x.rec"), "a name Windows reserves: AUX");
    EXPECT_EQ(kb::path_literal_problem("sp \\nul.rec"), "a name ending in a dot or a blank: sp ");
    EXPECT_EQ(kb::path_literal_problem("a\\b.c\\console.rec"), "");
    EXPECT_EQ(kb::path_literal_problem("x.rec"), "");
    EXPECT_TRUE(kb::literal_form("\\\\?\\Z:\\src"));
    EXPECT_TRUE(kb::literal_form("\\\\?\\UNC\\host\\share"));
    EXPECT_FALSE(kb::literal_form("\\\\.\\Z:\\src"));
    EXPECT_FALSE(kb::literal_form("Z:\\src"));
}

TEST(BatchNames, KeyClashesMeetOnlyOnEqualKeys) {
    // Groups of equal keys among others, each in the order of the inputs.
    const std::vector<std::string> keys = {"A", "b", "A", "c", "b", "A"};
    std::vector<kb::Clash> found = kb::key_clashes(keys.size(), [&keys](std::size_t k) { return keys[k]; });
    std::vector<std::size_t> partner(keys.size(), kb::NO_CLASH);
    for (const kb::Clash& c : found) {
        EXPECT_EQ(partner[c.input], kb::NO_CLASH) << c.input;
        partner[c.input] = c.partner;
    }
    EXPECT_EQ(partner, (std::vector<std::size_t>{2, 4, 0, kb::NO_CLASH, 1, 0}));
    EXPECT_TRUE(kb::key_clashes(0, [](std::size_t) { return std::string(); }).empty());
}

// A tree of inputs by their paths, folder by folder, as the walk makes one.
kb::Tree tree_of(const std::vector<std::pair<std::string, std::string>>& inputs) {
    kb::Tree tree;
    for (const auto& [folder, name] : inputs) {
        std::uint32_t at = 0;
        while (at < tree.folders.size() && kb::folder_path(tree, at) != folder) {
            ++at;
        }
        if (at == tree.folders.size()) {
            tree.folders.push_back(kb::Folder{kb::add_string(tree.folder_paths, folder), 0});
        }
        tree.inputs.push_back(kb::Input{at, tree.names.add(name.data(), name.size()), kb::NO_OUTCOME});
        tree.states.push_back(kb::PENDING);
    }
    return tree;
}

TEST(BatchNames, PathClashesFoldTheFolders) {
    const std::string sep(1, kb::SEP);
    kb::Tree tree = tree_of({{"A", "x.rec"},
                             {"a", "x.rec"},
                             {"a", "y.rec"},
                             {"B" + sep + "c", "z.rec"},
                             {"b" + sep + "C", "Z.rec"},
                             {"", "Report.rec"},
                             {"", "report.rec"},
                             {"", "p.rec"},
                             {"d", "q.rec"},
                             {"D", "q.rec"},
                             {"e", "x.rec"},
                             {"", "x.rec"}});
    kb::set_outcome(tree, 9, kb::NOT_RUN, false, 0, "not a regular file");
    kb::mark_path_clashes(tree);
    const char* want[] = {"same output as a/x.rec",
                          "same output as A/x.rec",
                          "-",
                          "same output as b/C/Z.rec",
                          "same output as B/c/z.rec",
                          "same output as report.rec",
                          "same output as Report.rec",
                          "-",
                          "-",
                          "not a regular file",
                          "-",
                          "-"};
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        EXPECT_EQ(kb::detail_text(tree, i), want[i]) << kb::shown_path(tree, i);
        EXPECT_EQ(tree.states[i], want[i][0] == '-' ? kb::PENDING : kb::NOT_RUN) << kb::shown_path(tree, i);
    }
}

TEST(BatchNames, AnOutputNamedLikeAFolderOfInputsIsAClash) {
    const std::string sep(1, kb::SEP);
    auto make = [&sep]() {
        return tree_of({{"", "x.rec"},
                        {"", "y.rec"},
                        {"", "Z.rec"},
                        {"", "w.rec"},
                        {"x.dat", "in.rec"},
                        {"y.log" + sep + "deep", "in.rec"},
                        {"z.DAT", "in.rec"},
                        {"sub", "w.rec"}});
    };
    kb::Tree tree = make();
    kb::Tree folded = make();
    kb::mark_folder_clashes(tree, false);
    const char* want[] = {
        "same output as the folder x.dat", "same output as the folder y.log", "-", "-", "-", "-", "-", "-"};
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        EXPECT_EQ(kb::detail_text(tree, i), want[i]) << kb::shown_path(tree, i);
    }
    kb::mark_folder_clashes(folded, true);
    EXPECT_EQ(kb::detail_text(folded, 2), "same output as the folder Z.dat");
    EXPECT_EQ(folded.states[3], kb::PENDING);
}

TEST(BatchNames, TheLastPartOfABaseLosesItsTrailingDotsAndBlanks) {
    EXPECT_EQ(kb::trimmed_base("T\\wd "), "T\\wd");
    EXPECT_EQ(kb::trimmed_base("ws.."), "ws");
    EXPECT_EQ(kb::trimmed_base("a. \\b. ."), "a. \\b");  // a part further in is kept
    EXPECT_EQ(kb::trimmed_base("R:x "), "R:x");
    EXPECT_EQ(kb::trimmed_base("src/d ."), "src/d");
    EXPECT_EQ(kb::trimmed_base(".."), "..");
    EXPECT_EQ(kb::trimmed_base("a\\.."), "a\\..");
    EXPECT_EQ(kb::trimmed_base("a\\. "), "a\\. ");
    EXPECT_EQ(kb::trimmed_base("plain"), "plain");
}

TEST(BatchNames, UnliteralNamesAreNotRun) {
    const std::string sep(1, kb::SEP);
    kb::Tree tree = tree_of({{"", "nul.rec"}, {"td.", "t.rec"}, {"td", "t.rec"}, {"sub", "COM1.txt.rec"}});
    kb::mark_unliteral_names(tree);
    const char* want[] = {"a name Windows reserves: NUL", "a name ending in a dot or a blank: td.", "-",
                          "a name Windows reserves: COM1"};
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        EXPECT_EQ(kb::detail_text(tree, i), want[i]) << kb::shown_path(tree, i);
    }
}

}  // namespace
