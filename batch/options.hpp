// The command line of korvandel-batch, read without any I/O: what to do, or
// the exit status and the text to print.
#ifndef KORVANDEL_BATCH_OPTIONS_HPP
#define KORVANDEL_BATCH_OPTIONS_HPP

#include <string>
#include <vector>

#include "part.hpp"

namespace kb {

constexpr int EXIT_ALL_CONVERTED = 0;
constexpr int EXIT_SOME_NOT_CONVERTED = 1;
constexpr int EXIT_CANNOT_START = 2;
constexpr int EXIT_INTERRUPTED = 130;

extern const char USAGE[];
std::string help_text();
std::string version_text();

struct Options {
    unsigned jobs = 0;
    unsigned asked_jobs = 0;  // the -j given, before the ceiling (0: none)
    bool resume = false;
    Part part;            // n is 0 for the whole batch
    bool follow = false;  // links to folders walked, as find -L does
    std::string src;
    std::string dst;
};

// What the command line asks: go on with options, or end with status after
// out (standard output) and err (standard error) are written.
struct Parsed {
    bool go_on = false;
    int status = 0;
    std::string out;
    std::string err;
    Options options;
};

// A number of runs at a time: digits only, 1 to 999999.
bool parse_jobs(const std::string& text, unsigned& jobs);

#ifdef _WIN32
constexpr bool SLASH_HELP = true;
#else
constexpr bool SLASH_HELP = false;
#endif

// args are the arguments after the program's name. Without -j the batch runs
// processors at a time; never more than max_jobs. With slash_help (Windows'
// custom) "/?" asks for the help, as --help does.
Parsed parse_options(const std::vector<std::string>& args, unsigned processors, unsigned max_jobs,
                     bool slash_help = SLASH_HELP);

}  // namespace kb

#endif
