// The command line: numbers of runs in each form, the refusals and their
// messages, --, --help and --version.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.hpp"

namespace {

// Fixed here so that the expected default does not depend on the machine running the tests.
const unsigned PROCESSORS = 6;
// A cap, not a limit on what may be asked: a larger number that parses is lowered to it.
const unsigned MAX_JOBS = 1024;

// Leaves the last argument of parse_options at its default; the test of /? passes it explicitly.
kb::Parsed parse(const std::vector<std::string>& args, unsigned processors = PROCESSORS) {
    return kb::parse_options(args, processors, MAX_JOBS);
}

// Options may stand before, between or after the operands, and each case must still give SRC "s"
// and DST "d". The failure messages read args[0] and args[1], so a case needs at least two
// arguments.
TEST(BatchOptions, NumbersOfRuns) {
    struct Case {
        std::vector<std::string> args;
        unsigned jobs;
    };
    // Of two -j the last counts, so 2 then 9 gives 9. 999999 is accepted and lowered to 1024, and
    // leading zeros are ignored, so 0001 is 1.
    const Case cases[] = {
        {{"s", "d"}, PROCESSORS},
        {{"-j", "4", "s", "d"}, 4},
        {{"-j4", "s", "d"}, 4},
        {{"s", "--jobs=7", "d"}, 7},
        {{"--jobs", "3", "s", "d"}, 3},
        {{"-j", "2", "-j9", "s", "d"}, 9},
        {{"-j", "999999", "s", "d"}, MAX_JOBS},
        {{"-j", "0001", "s", "d"}, 1},
    };
    for (const Case& c : cases) {
        kb::Parsed parsed = parse(c.args);
        EXPECT_TRUE(parsed.go_on) << c.args[0];
        EXPECT_EQ(parsed.err, "");
        EXPECT_EQ(parsed.out, "");
        EXPECT_EQ(parsed.options.jobs, c.jobs) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(parsed.options.src, "s");
        EXPECT_EQ(parsed.options.dst, "d");
        EXPECT_FALSE(parsed.options.resume);
        EXPECT_FALSE(parsed.options.follow);
    }
    // The default taken from the processors is capped as well: 5000 becomes 1024.
    EXPECT_EQ(parse({"s", "d"}, 5000).options.jobs, MAX_JOBS);
}

TEST(BatchOptions, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The message names the option without its value: -jx and -j0 are both reported as -j, and
    // --jobs= as --jobs.
    const std::string runs = " needs a number of runs, 1 or more";
    // Seven digits, as in 1234567, are refused where the six of 999999 are only capped. In "--jobs
    // s d" the s is taken as the number, so the complaint is about the number and not about a
    // lacking folder. A fault that stands before --help wins over it.
    const Case cases[] = {
        {{"-j", "0", "s", "d"}, "-j" + runs},
        {{"-j", "-3", "s", "d"}, "-j" + runs},
        {{"-j", "1234567", "s", "d"}, "-j" + runs},
        {{"-j", "4x", "s", "d"}, "-j" + runs},
        {{"-j", " 4", "s", "d"}, "-j" + runs},
        {{"s", "d", "-j"}, "-j" + runs},
        {{"-jx", "s", "d"}, "-j" + runs},
        {{"-j0", "s", "d"}, "-j" + runs},
        {{"--jobs", "s", "d"}, "--jobs" + runs},
        {{"s", "d", "--jobs"}, "--jobs" + runs},
        {{"--jobs=", "s", "d"}, "--jobs" + runs},
        {{"--jobs=+1", "s", "d"}, "--jobs" + runs},
        {{"--frob", "s", "d"}, "unknown option --frob"},
        {{"--j5", "s", "d"}, "unknown option --j5"},
        {{"--jobs5", "s", "d"}, "unknown option --jobs5"},
        {{"--resume=yes", "s", "d"}, "unknown option --resume=yes"},
        {{"--follow=yes", "s", "d"}, "unknown option --follow=yes"},
        {{"-L", "s", "d"}, "unknown option -L"},
        {{"--frob", "--help"}, "unknown option --frob"},
        {{}, "two folders are needed, SRC and DST"},
        {{"s"}, "two folders are needed, SRC and DST"},
        {{"s", "d", "e"}, "two folders are needed, SRC and DST"},
        {{"--", "s"}, "two folders are needed, SRC and DST"},
        {{"-j", "0", "--help"}, "-j" + runs},
    };
    // Cases are identified by their message because one of them has no arguments, so args[0] would
    // not exist.
    for (const Case& c : cases) {
        kb::Parsed parsed = parse(c.args);
        EXPECT_FALSE(parsed.go_on) << c.message;
        EXPECT_EQ(parsed.status, kb::EXIT_CANNOT_START) << c.message;
        EXPECT_EQ(parsed.out, "");
        // The usage line follows every refusal on the error text, while the normal output stays
        // empty.
        EXPECT_EQ(parsed.err, "korvandel-batch: " + c.message + "\n" + kb::USAGE);
    }
    // Compared as text; EXPECT_EQ on two character pointers would compare addresses.
    EXPECT_STREQ(kb::USAGE, "usage: korvandel-batch [-j N] [--resume] [--follow] [--part K/N] [--] SRC DST\n");
}

TEST(BatchOptions, Parts) {
    struct Case {
        std::vector<std::string> args;
        unsigned k, n;
    };
    // Without --part both numbers are 0, which no accepted part can have since K starts at 1. A
    // later --part replaces an earlier one, and 07/010 is read as decimal, 7 of 10, where octal
    // would make the second number 8.
    const Case cases[] = {
        {{"s", "d"}, 0, 0},
        {{"--part", "2/3", "s", "d"}, 2, 3},
        {{"--part=3/3", "s", "d"}, 3, 3},
        {{"s", "--part", "1/1", "d"}, 1, 1},
        {{"--part", "1/2", "--part=2/2", "s", "d"}, 2, 2},
        {{"--resume", "-j", "4", "--part", "07/010", "s", "d"}, 7, 10},
    };
    for (const Case& c : cases) {
        kb::Parsed parsed = parse(c.args);
        ASSERT_TRUE(parsed.go_on) << c.args[0];
        EXPECT_EQ(parsed.err, "");
        EXPECT_EQ(parsed.options.part.k, c.k) << c.args[0];
        EXPECT_EQ(parsed.options.part.n, c.n) << c.args[0];
        EXPECT_EQ(parsed.options.src, "s");
        EXPECT_EQ(parsed.options.dst, "d");
    }
    // One message serves each way of getting it wrong: a missing value, text, a sign, or numbers
    // out of range.
    const std::string bad = "korvandel-batch: --part needs K/N, two numbers with 1 <= K <= N <= 999999\n";
    // A valid --part 1/3 does not make up for a later --part with no value. 1/1000000 is one past
    // the largest N, and 2/3x shows that the whole value must be used up.
    const std::vector<std::vector<std::string>> refused = {
        {"--part", "0/3", "s", "d"},  {"--part", "4/3", "s", "d"},
        {"--part", "1/0", "s", "d"},  {"--part", "text", "s", "d"},
        {"--part=", "s", "d"},        {"--part", "1/3", "s", "--part"},
        {"--part", "-1/3", "s", "d"}, {"--part", "1/1000000", "s", "d"},
        {"s", "d", "--part", "2/3x"},
    };
    for (const std::vector<std::string>& args : refused) {
        kb::Parsed parsed = parse(args);
        EXPECT_FALSE(parsed.go_on) << args[1];
        EXPECT_EQ(parsed.status, kb::EXIT_CANNOT_START) << args[1];
        EXPECT_EQ(parsed.err, bad + kb::USAGE) << args[1];
    }
    // --part is spelled whole: no abbreviation, no other spelling.
    for (const char* other : {"--par=1/2", "--parts=1/2", "-p1/2"}) {
        EXPECT_EQ(parse({other, "s", "d"}).err,
                  std::string("korvandel-batch: unknown option ") + other + "\n" + kb::USAGE);
    }
}

// After -- nothing is an option: -j4 becomes SRC and --help DST, so the number of runs stays at
// the default of 6 and no help is shown.
TEST(BatchOptions, OperandsAfterTheEndOfOptions) {
    kb::Parsed parsed = parse({"--resume", "--", "-j4", "--help"});
    ASSERT_TRUE(parsed.go_on);
    EXPECT_TRUE(parsed.options.resume);
    EXPECT_EQ(parsed.options.src, "-j4");
    EXPECT_EQ(parsed.options.dst, "--help");
    EXPECT_EQ(parsed.options.jobs, PROCESSORS);
    // A lone "-" is a folder's name.
    parsed = parse({"-", "d"});
    ASSERT_TRUE(parsed.go_on);
    EXPECT_EQ(parsed.options.src, "-");
}

TEST(BatchOptions, FollowIsAFlagOfItsOwn) {
    kb::Parsed parsed = parse({"s", "--follow", "d"});
    ASSERT_TRUE(parsed.go_on);
    EXPECT_TRUE(parsed.options.follow);
    EXPECT_FALSE(parsed.options.resume);
    EXPECT_EQ(parsed.options.src, "s");
    EXPECT_EQ(parsed.options.dst, "d");
    // Behind -- the same word is SRC, so the flag must stay off.
    parsed = parse({"--", "--follow", "d"});
    ASSERT_TRUE(parsed.go_on);
    EXPECT_FALSE(parsed.options.follow);
    EXPECT_EQ(parsed.options.src, "--follow");
    // The leading line feed in the searched text ties the entry to the start of a line of the
    // help.
    EXPECT_NE(kb::help_text().find("\n  --follow        walk the folders that links lead to"), std::string::npos);
}

// Arguments are taken from left to right and --help ends the parse, so the --frob after it is
// never refused, and neither missing folders nor a -j before it matter. go_on is false here as for
// a refusal; the status of 0 and the empty error text tell the two apart.
TEST(BatchOptions, HelpAndVersionEndAtOnce) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"s", "d", "--help", "--frob"}, {"-j", "2", "--help"}}) {
        kb::Parsed parsed = parse(args);
        EXPECT_FALSE(parsed.go_on);
        EXPECT_EQ(parsed.status, 0);
        EXPECT_EQ(parsed.err, "");
        EXPECT_EQ(parsed.out, kb::help_text());
        EXPECT_EQ(parsed.out.rfind("usage: korvandel-batch [OPTIONS] SRC DST\n", 0), 0U);
    }
    // Whichever of the two comes first decides, so this gives the version and not the help.
    kb::Parsed parsed = parse({"--version", "--help"});
    EXPECT_FALSE(parsed.go_on);
    EXPECT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.out, kb::version_text());
    EXPECT_EQ(parsed.out.rfind("korvandel-batch ", 0), 0U);
    EXPECT_EQ(parsed.out.back(), '\n');
}

// The last argument of parse_options switches /? on as a form of --help, so both customs can be
// tested on any platform.
TEST(BatchOptions, SlashQuestionMarkIsHelpOnWindows) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"/?"}, {"s", "d", "/?"}, {"-j", "2", "/?", "--frob"}}) {
        kb::Parsed parsed = kb::parse_options(args, PROCESSORS, MAX_JOBS, true);
        EXPECT_FALSE(parsed.go_on);
        EXPECT_EQ(parsed.status, 0);
        EXPECT_EQ(parsed.err, "");
        EXPECT_EQ(parsed.out, kb::help_text());
    }
    // After --, and where it is no custom, it is a folder's name.
    kb::Parsed parsed = kb::parse_options({"--", "/?", "d"}, PROCESSORS, MAX_JOBS, true);
    ASSERT_TRUE(parsed.go_on);
    EXPECT_EQ(parsed.options.src, "/?");
    parsed = kb::parse_options({"/?", "d"}, PROCESSORS, MAX_JOBS, false);
    ASSERT_TRUE(parsed.go_on);
    EXPECT_EQ(parsed.options.src, "/?");
    // With the custom off, /? is a single operand, and the refusal is for the second folder.
    EXPECT_EQ(kb::parse_options({"/?"}, PROCESSORS, MAX_JOBS, false).err,
              "korvandel-batch: two folders are needed, SRC and DST\n" + std::string(kb::USAGE));
}

}  // namespace
