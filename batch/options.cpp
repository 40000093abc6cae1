/*
 * Walks the arguments once, left to right, and turns them into a Parsed: options with go_on set,
 * or a text and a status to end with. The helpers that read an option's value share the index k
 * with parse_options and move it onto the value when that is an argument of its own, so the loop
 * does not read it twice. Values are checked where they are met; the count of operands and the
 * ceiling on jobs wait for the end.
 */
#include "options.hpp"

#include <algorithm>

#include "korvandel_version.h"

namespace kb {

// Fixed at compile time by SLASH_HELP, so the help's wording does not follow the slash_help
// argument of parse_options.
constexpr const char* HELP_SLASH = SLASH_HELP ? " (/? too)" : "";

const char USAGE[] = "usage: korvandel-batch [-j N] [--resume] [--follow] [--part K/N] [--] SRC DST\n";

std::string help_text() {
    return "usage: korvandel-batch [OPTIONS] SRC DST\n"
           "Converts every regular file under SRC whose name ends in .rec (in any case)\n"
           "with korvandel: SRC/a/x.rec gives DST/a/x.dat and its console text DST/a/x.log.\n"
           "Every input is listed in the report DST/korvandel-batch.tsv and in the summary.\n"
           "\n"
           "  -j N, --jobs=N  run N conversions at a time (default: the number of processors)\n"
           "  --resume        run only the inputs that did not convert in the last batch into DST,\n"
           "                  or changed since, or lost their .dat or .log\n"
           "  --follow        walk the folders that links lead to (a link to a folder is\n"
           "                  otherwise listed as not run)\n"
           "  --part K/N      convert only part K of N of the inputs, chosen by their paths,\n"
           "                  with the report DST/korvandel-batch.K-of-N.tsv\n"
           "  --help          show this help and exit" +
           std::string(HELP_SLASH) +
           "\n"
           "  --version       show the version and exit\n"
           "\n"
           "Exit status: 0 every input converted, 1 some failed or were not run,\n"
           "2 the batch could not start, 130 interrupted.\n";
}

std::string version_text() {
    return std::string("korvandel-batch ") + KORVANDEL_VERSION_TEXT + "\n";
}

// At most six digits keep stoul from throwing and the value within unsigned. "007" gives 7; "0" is
// refused, but jobs is already 0 by then, so it must not be used after false.
bool parse_jobs(const std::string& text, unsigned& jobs) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    jobs = static_cast<unsigned>(std::stoul(text));
    return jobs >= 1;
}

namespace {

// Leaves go_on false, so the caller ends with the message and the usage line on standard error.
Parsed refuse(const std::string& message) {
    Parsed parsed;
    parsed.status = EXIT_CANNOT_START;
    parsed.err = "korvandel-batch: " + message + "\n" + USAGE;
    return parsed;
}

Parsed done(const std::string& out) {
    Parsed parsed;
    parsed.out = out;
    return parsed;
}

// The text of --part K/N or --part=K/N; false if arg is neither.
bool part_option(const std::vector<std::string>& args, std::size_t& k, std::string& text) {
    const std::string& arg = args[k];
    if (arg == "--part") {
        // With nothing after --part, text stays empty and parse_part refuses it: the user reads
        // what --part needs, not that it is unknown.
        if (k + 1 < args.size()) {
            text = args[++k];
        }
        return true;
    }
    if (arg.compare(0, 7, "--part=") == 0) {
        text = arg.substr(7);
        return true;
    }
    return false;
}

// The number of runs of -j N, -jN, --jobs N or --jobs=N: its text, and the
// option's name for the message when it is no number. False if arg is none
// of them.
bool jobs_option(const std::vector<std::string>& args, std::size_t& k, std::string& text, const char*& name) {
    const std::string& arg = args[k];
    if (arg == "-j" || arg == "--jobs") {
        name = arg == "-j" ? "-j" : "--jobs";
        if (k + 1 < args.size()) {
            text = args[++k];
        }
        return true;
    }
    if (arg.compare(0, 7, "--jobs=") == 0) {
        name = "--jobs";
        text = arg.substr(7);
        return true;
    }
    // The bare -j was taken above, so something follows the two letters: "-j8" gives "8", while
    // "-j=8" gives "=8", which parse_jobs refuses.
    if (arg.compare(0, 2, "-j") == 0) {
        name = "-j";
        text = arg.substr(2);
        return true;
    }
    return false;
}

// An option with a value (-j in its forms, --part in its forms) at args[k]:
// false with the refusal's message when it is none of them or its value is
// wrong.
bool value_option(const std::vector<std::string>& args, std::size_t& k, Options& options, std::string& message) {
    std::string text;
    const char* name = "-j";
    if (part_option(args, k, text)) {
        if (!parse_part(text, options.part)) {
            message = "--part needs K/N, two numbers with 1 <= K <= N <= " + std::to_string(MAX_PARTS);
            return false;
        }
        return true;
    }
    if (!jobs_option(args, k, text, name)) {
        message = "unknown option " + args[k];
        return false;
    }
    if (!parse_jobs(text, options.jobs)) {
        message = std::string(name) + " needs a number of runs, 1 or more";
        return false;
    }
    return true;
}

}  // namespace

Parsed parse_options(const std::vector<std::string>& args, unsigned processors, unsigned max_jobs, bool slash_help) {
    Parsed parsed;
    Options& options = parsed.options;
    std::vector<std::string> operands;
    bool options_done = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        std::string message;
        // Tested before the operands, since "/?" has no dash and would pass for a folder.
        if (!options_done && slash_help && arg == "/?") {
            return done(help_text());
        }
        // A lone "-" and an empty argument are operands too, as is all that follows "--", so that
        // a folder named "-x" can be given.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help") {
            // Ends at once: a wrong option before --help is refused first, one after it is not
            // looked at.
            return done(help_text());
        } else if (arg == "--version") {
            return done(version_text());
        } else if (arg == "--resume") {
            options.resume = true;
        } else if (arg == "--follow") {
            options.follow = true;
        } else if (!value_option(args, k, options, message)) {
            return refuse(message);
        }
    }
    if (operands.size() != 2) {
        return refuse("two folders are needed, SRC and DST");
    }
    options.src = operands[0];
    options.dst = operands[1];
    // parse_jobs accepts no 0, so 0 here means that -j was not given. With -j 64 and a max_jobs of
    // 20, asked_jobs keeps 64 for the message about the cut and jobs becomes 20.
    options.asked_jobs = options.jobs;
    options.jobs = std::min(options.jobs == 0 ? processors : options.jobs, max_jobs);
    parsed.go_on = true;
    return parsed;
}

}  // namespace kb
