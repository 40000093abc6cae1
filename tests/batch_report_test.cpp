// The report's fields: every byte survives the escaping, and a line holds no
// byte that would end or split it.
#include <string>

#include <gtest/gtest.h>

#include "report.hpp"
#include "tree.hpp"

namespace {

// append_escaped adds to the end of the line it is given, so a fresh string on each call leaves
// just the field's own escaped text to compare.
std::string escaped(const std::string& field) {
    std::string line;
    kb::append_escaped(line, field);
    return line;
}

// In a report a tab parts the fields and a line feed ends the line, so neither may be left raw in
// an escaped field, nor may a carriage return.
void expect_one_field(const std::string& text) {
    EXPECT_EQ(text.find_first_of("\t\n\r"), std::string::npos) << text;
}

TEST(BatchReport, EveryByteSurvivesTheEscaping) {
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string alone(1, c);
        std::string between = "a";
        between += c;
        between += '\\';
        // The backslash after the byte catches an escape that runs into its neighbour: "a", a tab
        // and a backslash must come back as three characters, not as an escape read across the
        // last two.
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
    // The round trips would accept any reversible spelling, so this pins the one in the report: a
    // tab becomes a backslash and a "t", and a lone backslash becomes two.
    EXPECT_EQ(escaped("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e");
}

// A tree of one folder (SRC) whose inputs are named names, each of stamp.
kb::Tree tree_of(const std::vector<std::string>& names, kb::State state, kb::Stamp stamp = kb::NO_STAMP) {
    kb::Tree tree;
    tree.folders.push_back(kb::Folder{kb::add_string(tree.folder_paths, ""), 1});
    for (const std::string& name : names) {
        // Inputs, states and stamps each get one entry per name, in step, so an index means the
        // same input in all three.
        tree.inputs.push_back(kb::Input{0, tree.names.add(name.data(), name.size()), kb::NO_OUTCOME});
        tree.states.push_back(state);
        tree.stamps.push_back(stamp);
    }
    return tree;
}

// The line must not be empty, as back() and pop_back() need a character. The search after the cut
// shows that the line feed removed was the only one.
std::string without_line_feed(std::string line) {
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    return line;
}

// The last nine digits are not zeros, so a time cut to seconds or passed through a double, which
// cannot hold this many digits, would not come back equal.
constexpr kb::Stamp STAMP{1234, 1735689600123456789};

TEST(BatchReport, AConvertedLineGivesItsPathAndStampBack) {
    std::string every;  // a name holds any byte but NUL
    for (int b = 1; b < 256; ++b) {
        every += static_cast<char>(b);
    }
    // The stamps sit at the edges: a zero size and time, the largest size still below
    // UNKNOWN_SIZE, both ends of the 64-bit time, and one nanosecond before the epoch.
    for (kb::Stamp stamp : {STAMP, kb::Stamp{0, 0}, kb::Stamp{kb::UNKNOWN_SIZE - 1, INT64_MIN}, kb::Stamp{7, INT64_MAX},
                            kb::Stamp{7, -1}}) {
        // The second name holds a real backslash followed by "t". It must be written with two
        // backslashes, or it would come back as a tab.
        kb::Tree tree = tree_of({every, "x\\t.rec", "plain.rec"}, kb::CONVERTED, stamp);
        for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
            std::string line = without_line_feed(kb::report_line(tree, i));
            std::string path;
            kb::Stamp back = kb::NO_STAMP;
            ASSERT_TRUE(kb::converted_entry(line, path, back)) << line;
            EXPECT_EQ(path, kb::shown_path(tree, i));
            EXPECT_TRUE(back == stamp) << line;
        }
    }
    EXPECT_EQ(kb::report_line(tree_of({"plain.rec"}, kb::CONVERTED, STAMP), 0),
              "plain.rec\tconverted\t0\t-\t1234\t1735689600.123456789\n");
    // DONE_BEFORE is written as "converted" too, so a later resume can take the line back. At half
    // a second before the epoch the whole seconds are 0, which carries no sign, yet the minus must
    // still appear.
    EXPECT_EQ(kb::report_line(tree_of({"p.rec"}, kb::DONE_BEFORE, kb::Stamp{0, -500000000}), 0),
              "p.rec\tconverted\t0\t-\t0\t-0.500000000\n");
}

TEST(BatchReport, TimesAreWrittenAsSecondsAndNineDigits) {
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    // INT64_MIN is the hard case: its magnitude, 9223372036854775808, is one more than a signed
    // 64-bit number can hold, so it cannot simply be negated before its digits are written.
    for (Case c :
         {Case{0, "0.000000000"}, Case{1, "0.000000001"}, Case{-1, "-0.000000001"}, Case{999999999, "0.999999999"},
          Case{-1000000000, "-1.000000000"}, Case{1735689600000000000, "1735689600.000000000"},
          Case{INT64_MAX, "9223372036.854775807"}, Case{INT64_MIN, "-9223372036.854775808"}}) {
        EXPECT_EQ(kb::time_text(c.ns), c.text);
        // No case has the value 42, so a parse that reports success without storing a time fails
        // the comparison.
        std::int64_t back = 42;
        ASSERT_TRUE(kb::parse_time(c.text, back)) << c.text;
        EXPECT_EQ(back, c.ns) << c.text;
    }
    std::int64_t ns = 0;
    // The form is strict: an optional minus, at least one digit, a point and exactly nine digits.
    // The last four are well formed but out of range; 18446744073.709551616 is 2^64 nanoseconds,
    // which would wrap to 0 in unchecked 64-bit arithmetic.
    for (const char* bad : {"", "-", "1", "1.5", ".000000000", "1.", "--1.000000000", "+1.000000000", "1.0000000000",
                            "1.00000000", "1a.000000000", "1.00000000a", " 1.000000000", "9223372036.854775808",
                            "-9223372036.854775809", "99999999999.000000000", "18446744073.709551616"}) {
        EXPECT_FALSE(kb::parse_time(bad, ns)) << bad;
    }
}

TEST(BatchReport, SizesAndUnknownStampsRoundTrip) {
    kb::Stamp stamp = kb::NO_STAMP;
    EXPECT_EQ(kb::stamp_fields(kb::NO_STAMP), "-\t-");
    ASSERT_TRUE(kb::parse_stamp("-", "-", stamp));
    EXPECT_TRUE(stamp == kb::NO_STAMP);
    // This is 2^64 - 2, the largest size that can be written; the next number is UNKNOWN_SIZE
    // itself and is refused below, as it would read as no size.
    ASSERT_TRUE(kb::parse_stamp("18446744073709551614", "1.000000000", stamp));
    EXPECT_EQ(stamp.size, kb::UNKNOWN_SIZE - 1);
    EXPECT_EQ(stamp.mtime, 1000000000);
    // A dash counts only when both fields have one; a stamp known by half is refused.
    for (auto [size, time] :
         {std::pair{"-", "1.000000000"}, std::pair{"1", "-"}, std::pair{"", "1.000000000"},
          std::pair{"18446744073709551615", "1.000000000"}, std::pair{"18446744073709551616", "1.000000000"},
          std::pair{"99999999999999999999", "1.000000000"}, std::pair{"-1", "1.000000000"},
          std::pair{"1 ", "1.000000000"}, std::pair{"0x10", "1.000000000"}}) {
        EXPECT_FALSE(kb::parse_stamp(size, time, stamp)) << size << " " << time;
    }
}

TEST(BatchReport, OnlyConvertedLinesAreTakenBack) {
    kb::Tree tree = tree_of({"a.rec", "b.rec"}, kb::FAILED, STAMP);
    // The message starts with "converted" and a tab. Escaped, it stays inside the fourth field and
    // cannot shift the columns to make a failed line look converted.
    kb::set_outcome(tree, 0, kb::FAILED, true, -3, "converted\tnot");
    kb::set_outcome(tree, 1, kb::NOT_RUN, false, 0, "same output as B.rec");
    std::string path;
    kb::Stamp stamp = kb::NO_STAMP;
    for (std::size_t i = 0; i < 2; ++i) {
        std::string line = without_line_feed(kb::report_line(tree, i));
        EXPECT_FALSE(kb::converted_entry(line, path, stamp)) << line;
    }
    EXPECT_EQ(kb::report_line(tree, 0), "a.rec\tfailed\t-3\tconverted\\tnot\t1234\t1735689600.123456789\n");
    // A converted line needs exactly six fields and a known stamp. Even an empty seventh field,
    // left by a trailing tab, is refused.
    for (const char* bad :
         {"converted", "x.rec\tconverted", "x.rec\tconverted\t0\t-", "x.rec\tconverted\t0\t-\t-\t-",
          "x.rec\tconverted\t0\t-\t1\t2.000000000\t", "x.rec\tconverted\t0\t-\t1\t2.000000000\tx",
          "x.rec\tconverted\t0\t-\t1", "x.rec\tconvertedx\t0\t-\t1\t2.000000000", "x.rec\tconverted\t0\t-\t1\t2"}) {
        EXPECT_FALSE(kb::converted_entry(bad, path, stamp)) << bad;
    }
    EXPECT_TRUE(kb::converted_entry("x\\\\y.rec\tconverted\t0\t-\t1\t2.000000003", path, stamp));
    EXPECT_EQ(path, "x\\y.rec");
    EXPECT_TRUE(stamp == (kb::Stamp{1, 2000000003}));
}

// What --resume does with an input, from its earlier line and what it is now.
TEST(BatchReport, ResumeRunsAgainWhatChangedOrLostItsOutputs) {
    // The size and time here are those of STAMP, so a case that passes STAMP as the present stamp
    // describes an unchanged input.
    const std::string line = "a/x.rec\tconverted\t0\t-\t1234\t1735689600.123456789";
    struct Case {
        const char* why;
        std::string line;
        std::string path;
        kb::Stamp now;
        bool outputs;
        bool done;
    };
    for (const Case& c : {
             // The sole case that expects true; those after it each break a condition that
             // done_before needs.
             Case{"unchanged, outputs there", line, "a/x.rec", STAMP, true, true},
             Case{"its .dat or .log missing", line, "a/x.rec", STAMP, false, false},
             Case{"a new time, the same size", line, "a/x.rec", kb::Stamp{1234, STAMP.mtime + 1}, true, false},
             Case{"a new size, the same time", line, "a/x.rec", kb::Stamp{1235, STAMP.mtime}, true, false},
             Case{"its stamp unknown now", line, "a/x.rec", kb::NO_STAMP, true, false},
             Case{"another input's line", line, "a/y.rec", STAMP, true, false},
             Case{"a line of a report without stamps", "a/x.rec\tconverted\t0\t-", "a/x.rec", STAMP, true, false},
             Case{"no stamp in its line", "a/x.rec\tconverted\t0\t-\t-\t-", "a/x.rec", kb::NO_STAMP, true, false},
             Case{"failed before", "a/x.rec\tfailed\t-3\tE\t1234\t1735689600.123456789", "a/x.rec", STAMP, true, false},
             Case{"interrupted before", "a/x.rec\tinterrupted\t-\tstopped\t1234\t1735689600.123456789", "a/x.rec",
                  STAMP, true, false},
         }) {
        // Whether the outputs exist is passed in as a flag, so these cases need no files on disk.
        EXPECT_EQ(kb::done_before(c.line, c.path, c.now, c.outputs), c.done) << c.why;
    }
}

}  // namespace
