// korvandel-batch: converts every .rec file of a tree with korvandel, one
// process per file, a few at a time, and accounts for every input in a
// report and a summary.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch_main.hpp"
#include "batch_platform.hpp"
#include "korvandel_version.h"

namespace kb {
namespace {

constexpr int EXIT_ALL_CONVERTED = 0;
constexpr int EXIT_SOME_NOT_CONVERTED = 1;
constexpr int EXIT_CANNOT_START = 2;
constexpr int EXIT_INTERRUPTED = 130;

constexpr const char* REPORT_NAME = "korvandel-batch.tsv";
constexpr const char* REPORT_TEMP = "korvandel-batch.tsv.new";

// The states of an input, as the report writes them.
enum State : std::uint8_t { PENDING, CONVERTED, FAILED, NOT_RUN, INTERRUPTED, DONE_BEFORE };
const char* const STATE_NAMES[] = {"pending", "converted", "failed", "not-run", "interrupted", "converted"};

// A folder of SRC that holds inputs: its path below SRC (empty for SRC
// itself), and whether its output folder has been made.
struct Folder {
    std::uint32_t path;  // offset in Tree::folder_paths (NUL-terminated)
    std::uint8_t made;   // 0 not yet, 1 made, 2 could not be made
};

// One input: its folder and its name (NUL-terminated in Tree::names); an
// unreadable folder is an entry with an empty name. Compact on purpose:
// a million inputs take a few tens of MiB.
struct Input {
    std::uint32_t folder;
    std::uint32_t name;
    std::uint32_t outcome;  // index in Tree::outcomes, or NO_OUTCOME
};
constexpr std::uint32_t NO_OUTCOME = 0xFFFFFFFFU;

// What became of an input that did not convert plainly.
struct Outcome {
    std::int32_t status;
    bool has_status;
    std::uint32_t detail;  // offset in Tree::details (NUL-terminated)
};

// Names kept end to end in pieces of 1 MiB that never move, so that the
// store grows without copying (and without the peak of a copy). A name
// never straddles two pieces; its offset is piece * PIECE + place.
constexpr std::uint32_t PIECE = 1U << 20;

struct NameStore {
    std::vector<std::unique_ptr<char[]>> pieces;
    std::uint32_t used = PIECE;  // in the last piece

    std::uint32_t add(const char* text, std::size_t length) {
        if (used + length + 1 > PIECE) {
            pieces.push_back(std::make_unique<char[]>(std::max<std::size_t>(PIECE, length + 1)));
            used = 0;
        }
        auto at = static_cast<std::uint32_t>((pieces.size() - 1) * PIECE + used);
        std::memcpy(pieces.back().get() + used, text, length);
        pieces.back()[used + length] = '\0';
        used += static_cast<std::uint32_t>(length + 1);
        return at;
    }
    const char* get(std::uint32_t at) const { return pieces[at / PIECE].get() + at % PIECE; }
};

struct Tree {
    std::string folder_paths;
    std::vector<Folder> folders;
    NameStore names;
    // Deques: they grow by blocks, never copying what they hold.
    std::deque<Input> inputs;
    std::deque<std::uint8_t> states;
    std::deque<Outcome> outcomes;
    std::string details;
    // The details already kept, so that the many inputs that end alike (the
    // same reason, the same error line) share one copy.
    std::unordered_map<std::string, std::uint32_t> detail_index;
};

std::uint32_t add_string(std::string& buffer, const std::string& text) {
    auto at = static_cast<std::uint32_t>(buffer.size());
    buffer += text;
    buffer += '\0';
    return at;
}

const char* folder_path(const Tree& tree, std::uint32_t folder) {
    return tree.folder_paths.c_str() + tree.folders[folder].path;
}

// The input's path below SRC ("a/x.rec"; an unreadable folder: "a/").
std::string rel_path(const Tree& tree, std::size_t i) {
    std::string rel = folder_path(tree, tree.inputs[i].folder);
    const char* name = tree.names.get(tree.inputs[i].name);
    if (!rel.empty()) {
        rel += SEP;
    }
    rel += name;
    if (*name == '\0' && rel.empty()) {
        rel += '.';
        rel += SEP;
    }
    return rel;
}

// The path as the report and the summary give it: with / between folders on
// every system (no Windows name holds a / or a \\).
std::string shown_path(const Tree& tree, std::size_t i) {
    std::string rel = rel_path(tree, i);
    if (SEP != '/') {
        std::replace(rel.begin(), rel.end(), SEP, '/');
    }
    return rel;
}

void set_outcome(Tree& tree, std::size_t i, State state, bool has_status, std::int32_t status,
                 const std::string& detail) {
    tree.states[i] = state;
    auto known = tree.detail_index.find(detail);
    std::uint32_t at = 0;
    if (known != tree.detail_index.end()) {
        at = known->second;
    } else {
        at = add_string(tree.details, detail);
        if (tree.detail_index.size() < 4096) {
            tree.detail_index.emplace(detail, at);
        }
    }
    Outcome outcome{status, has_status, at};
    if (tree.inputs[i].outcome == NO_OUTCOME) {
        tree.inputs[i].outcome = static_cast<std::uint32_t>(tree.outcomes.size());
        tree.outcomes.push_back(outcome);
    } else {
        tree.outcomes[tree.inputs[i].outcome] = outcome;
    }
}

bool has_rec_suffix(const char* name, std::size_t length) {
    if (length < 5) {  // ".rec" alone is a hidden file's name, not x.rec
        return false;
    }
    const char* suffix = name + length - 4;
    return suffix[0] == '.' && (suffix[1] | 0x20) == 'r' && (suffix[2] | 0x20) == 'e' && (suffix[3] | 0x20) == 'c';
}

// Walks one folder of SRC: its inputs and its subfolders, in the byte order
// of their names, so that the order of the inputs does not depend on the
// system's. Two inputs of one folder that would write one output are both
// refused here.
void walk(Tree& tree, const std::string& native, const std::string& rel, bool& walk_failed) {
    std::vector<Entry> entries;
    std::string names;
    std::string error;
    auto folder = static_cast<std::uint32_t>(tree.folders.size());
    tree.folders.push_back(Folder{add_string(tree.folder_paths, rel), 0});
    if (!list_dir(native, entries, names, error)) {
        auto i = tree.inputs.size();
        tree.inputs.push_back(Input{folder, tree.names.add("", 0), NO_OUTCOME});
        tree.states.push_back(PENDING);
        set_outcome(tree, i, NOT_RUN, false, 0, "folder could not be read: " + error);
        walk_failed = true;
        return;
    }
    std::sort(entries.begin(), entries.end(), [&names](const Entry& a, const Entry& b) {
        return std::strcmp(names.c_str() + a.name, names.c_str() + b.name) < 0;
    });
    // The output keys of the inputs, to find the ones that clash.
    struct Key {
        std::string key;
        std::size_t entry;
    };
    std::vector<Key> keys;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const char* name = names.c_str() + entries[e].name;
        if (entries[e].kind == ENTRY_FILE && has_rec_suffix(name, std::strlen(name))) {
            std::string key(name, std::strlen(name) - 4);
            fold_case(key);
            keys.push_back(Key{key, e});
        }
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
    std::vector<std::size_t> clash_with(entries.size(), SIZE_MAX);
    for (std::size_t k = 0; k < keys.size();) {
        std::size_t end = k + 1;
        while (end < keys.size() && keys[end].key == keys[k].key) {
            ++end;
        }
        if (end - k > 1) {
            for (std::size_t m = k; m < end; ++m) {
                clash_with[keys[m].entry] = keys[m == k ? k + 1 : k].entry;
            }
        }
        k = end;
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::string name = names.c_str() + entries[e].name;
        if (entries[e].kind == ENTRY_DIR) {
            std::string sub_native = native;
            sub_native += SEP;
            sub_native += name;
            std::string sub_rel = rel;
            if (!sub_rel.empty()) {
                sub_rel += SEP;
            }
            sub_rel += name;
            walk(tree, sub_native, sub_rel, walk_failed);
            continue;
        }
        if ((entries[e].kind != ENTRY_FILE && entries[e].kind != ENTRY_OTHER) ||
            !has_rec_suffix(name.c_str(), name.size())) {
            continue;
        }
        auto i = tree.inputs.size();
        tree.inputs.push_back(Input{folder, tree.names.add(name.data(), name.size()), NO_OUTCOME});
        tree.states.push_back(PENDING);
        if (entries[e].kind == ENTRY_OTHER) {
            set_outcome(tree, i, NOT_RUN, false, 0, "not a regular file");
        } else if (clash_with[e] != SIZE_MAX) {
            set_outcome(tree, i, NOT_RUN, false, 0,
                        std::string("same output as ") + (names.c_str() + entries[clash_with[e]].name));
        }
    }
}

// Report fields: tab, line feed, carriage return and backslash escaped.
void append_escaped(std::string& line, const std::string& field) {
    for (char c : field) {
        switch (c) {
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\\': line += "\\\\"; break;
        default: line += c;
        }
    }
}

std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t k = 0; k < field.size(); ++k) {
        if (field[k] == '\\' && k + 1 < field.size()) {
            char c = field[++k];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += field[k];
        }
    }
    return out;
}

std::string status_text(const Tree& tree, std::size_t i) {
    if (tree.states[i] == CONVERTED || tree.states[i] == DONE_BEFORE) {
        return "0";
    }
    const Outcome& o = tree.outcomes[tree.inputs[i].outcome];
    return o.has_status ? std::to_string(o.status) : std::string("-");
}

std::string detail_text(const Tree& tree, std::size_t i) {
    if (tree.inputs[i].outcome == NO_OUTCOME || tree.states[i] == CONVERTED || tree.states[i] == DONE_BEFORE) {
        return "-";
    }
    return tree.details.c_str() + tree.outcomes[tree.inputs[i].outcome].detail;
}

std::string report_line(const Tree& tree, std::size_t i) {
    std::string line;
    append_escaped(line, shown_path(tree, i));
    line += '\t';
    line += STATE_NAMES[tree.states[i]];
    line += '\t';
    line += status_text(tree, i);
    line += '\t';
    append_escaped(line, detail_text(tree, i));
    line += '\n';
    return line;
}

// The error line of a log, as the report gives it: the first line after the
// two banner lines that is not the result line, else the result line; its
// line end and trailing blanks left out. Empty when the log has neither.
//
// The result line is the last line korvandel prints, and the paths in it may
// hold line feeds (POSIX names can): it runs from its first line to the end
// of the log, and its status is what follows its last " = ".
const char RESULT_PREFIX[] = "R\xE9sultat KORVANDEL  ";

struct LogReading {
    bool has_result = false;
    std::string result_status;  // the number at the end of the result line
    std::string error_line;
    std::string result_line;
};

void drop_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
}

LogReading read_log_text(const std::string& text) {
    LogReading reading;
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        if (number >= 2 && text.compare(at, sizeof RESULT_PREFIX - 1, RESULT_PREFIX) == 0) {
            std::string line = text.substr(at);
            reading.has_result = line.back() == '\n';
            if (reading.has_result) {
                line.pop_back();
            }
            drop_line_end(line);
            std::size_t eq = line.rfind(" = ");
            reading.result_status = eq == std::string::npos ? "" : line.substr(eq + 3);
            reading.result_line = line;
            break;
        }
        std::size_t end = text.find('\n', at);
        bool complete = end != std::string::npos;
        std::string line = text.substr(at, complete ? end - at : std::string::npos);
        at = complete ? end + 1 : text.size();
        drop_line_end(line);
        if (number++ >= 2 && reading.error_line.empty()) {
            reading.error_line = line;
        }
    }
    return reading;
}

struct Options {
    unsigned jobs = 0;
    bool resume = false;
    std::string src;
    std::string dst;
};

const char USAGE[] = "usage: korvandel-batch [-j N] [--resume] [--] SRC DST\n";

void print_help() {
    write_out(
        "usage: korvandel-batch [OPTIONS] SRC DST\n"
        "Converts every regular file under SRC whose name ends in .rec (in any case)\n"
        "with korvandel: SRC/a/x.rec gives DST/a/x.dat and its console text DST/a/x.log.\n"
        "Every input is listed in the report DST/korvandel-batch.tsv and in the summary.\n"
        "\n"
        "  -j N, --jobs=N  run N conversions at a time (default: the number of processors)\n"
        "  --resume        run only the inputs that did not convert in the last batch into DST\n"
        "  --help          show this help and exit\n"
        "  --version       show the version and exit\n"
        "\n"
        "Exit status: 0 every input converted, 1 some failed or were not run,\n"
        "2 the batch could not start, 130 interrupted.\n");
}

bool parse_jobs(const std::string& text, unsigned& jobs) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    jobs = static_cast<unsigned>(std::stoul(text));
    return jobs >= 1;
}

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options& options) {
    std::vector<std::string> operands;
    bool options_done = false;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help") {
            print_help();
            return 0;
        } else if (arg == "--version") {
            write_out(std::string("korvandel-batch ") + KORVANDEL_VERSION_TEXT + "\n");
            return 0;
        } else if (arg == "--resume") {
            options.resume = true;
        } else if (arg == "-j" || arg == "--jobs") {
            if (k + 1 >= argc || !parse_jobs(argv[k + 1], options.jobs)) {
                write_err("korvandel-batch: " + arg + " needs a number of runs, 1 or more\n" + USAGE);
                return EXIT_CANNOT_START;
            }
            ++k;
        } else if (arg.compare(0, 2, "-j") == 0 && arg.compare(0, 3, "--j") != 0) {
            if (!parse_jobs(arg.substr(2), options.jobs)) {
                write_err("korvandel-batch: -j needs a number of runs, 1 or more\n" + std::string(USAGE));
                return EXIT_CANNOT_START;
            }
        } else if (arg.compare(0, 7, "--jobs=") == 0) {
            if (!parse_jobs(arg.substr(7), options.jobs)) {
                write_err("korvandel-batch: --jobs needs a number of runs, 1 or more\n" + std::string(USAGE));
                return EXIT_CANNOT_START;
            }
        } else {
            write_err("korvandel-batch: unknown option " + arg + "\n" + USAGE);
            return EXIT_CANNOT_START;
        }
    }
    if (operands.size() != 2) {
        write_err(std::string("korvandel-batch: two folders are needed, SRC and DST\n") + USAGE);
        return EXIT_CANNOT_START;
    }
    options.src = operands[0];
    options.dst = operands[1];
    if (options.jobs == 0) {
        options.jobs = processors();
    }
    options.jobs = std::min(options.jobs, max_jobs());
    return -1;
}

// Makes DST and the folders above it that are missing.
bool make_dirs(const std::string& native, std::string& error) {
    if (make_dir(native, error)) {
        return true;
    }
    std::size_t cut = native.find_last_of(SEP == '/' ? "/" : "\\/");
    if (cut == std::string::npos || cut == 0) {
        return false;
    }
    std::string parent_error;
    if (!make_dirs(native.substr(0, cut), parent_error)) {
        return false;
    }
    return make_dir(native, error);
}

// The batch's paths and the korvandel it runs.
struct Batch {
    Options options;
    std::string tool;
    std::string src_native, src_base;
    std::string dst_native, dst_base;
    std::intptr_t report = -1;
    // Whether the report's lines came in the order of the inputs, so that it
    // need not be written again at the end.
    bool in_order = true;
    std::size_t last_reported = 0;
    bool report_failed = false;
    std::string report_error;
};

void report(Batch& batch, const Tree& tree, std::size_t i) {
    if (batch.report_failed) {
        return;
    }
    if (batch.last_reported > i) {
        batch.in_order = false;
    }
    batch.last_reported = i + 1;
    if (!report_write(batch.report, report_line(tree, i))) {
        batch.report_failed = true;
        batch.report_error = "the report could not be written";
    }
}

// Makes the output folder of an input's folder (and those above it), once.
bool output_folder(Batch& batch, Tree& tree, std::uint32_t folder, std::string& error) {
    Folder& f = tree.folders[folder];
    if (f.made == 1) {
        return true;
    }
    std::string rel = folder_path(tree, folder);
    std::string native = batch.dst_native + (rel.empty() ? "" : std::string(1, SEP) + rel);
    if (f.made == 0) {
        f.made = make_dirs(native, error) ? 1 : 2;
    }
    if (f.made == 2 && error.empty()) {
        is_dir(native, error);
        error = "output folder " + rel + " could not be made: " + error;
    } else if (f.made == 2) {
        error = "output folder " + rel + " could not be made: " + error;
    }
    return f.made == 1;
}

std::string stem_of(const Tree& tree, std::size_t i) {
    std::string rel = rel_path(tree, i);
    rel.resize(rel.size() - 4);
    return rel;
}

// Records how a run ended, from its exit and its log.
void finish_run(Tree& tree, std::size_t i, const RunEnd& end, const std::string& log, bool stopped) {
    if (!end.exited) {
        if (stopped) {
            set_outcome(tree, i, INTERRUPTED, false, 0, "stopped");
        } else {
            set_outcome(tree, i, FAILED, false, 0, "korvandel ended by signal " + std::to_string(end.signal));
        }
        return;
    }
    LogReading reading = read_log_text(log);
    if (end.status == 0 && reading.has_result && reading.result_status == "0") {
        tree.states[i] = CONVERTED;
        return;
    }
    std::string detail = !reading.error_line.empty()    ? console_text(reading.error_line)
                         : !reading.result_line.empty() ? console_text(reading.result_line)
                         : log.empty()                  ? std::string("(empty log)")
                                                        : std::string("(log without result line)");
    if (end.status == 0) {
        detail = "log incomplete: " + detail;
    }
    set_outcome(tree, i, FAILED, true, end.status, detail);
}

std::string format_seconds(double seconds) {
    long s = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

struct Progress {
    bool shown = false;
    double start = 0;
    double last = 0;
};

void show_progress(Progress& progress, std::size_t done, std::size_t total, std::size_t failed, bool final) {
    if (!progress.shown) {
        return;
    }
    double now = now_seconds();
    if (!final && now - progress.last < 0.25) {
        return;
    }
    progress.last = now;
    double elapsed = now - progress.start;
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string left = rate > 0 ? format_seconds(static_cast<double>(total - done) / rate) : std::string("-");
    // Padded with blanks over what a longer line left, so that no terminal
    // control sequence is needed (a Windows console shows them as text).
    char line[160];
    std::snprintf(line, sizeof line, "\r%zu/%zu done, %zu failed, %.0f files/s, %s left%-8s", done, total, failed, rate,
                  left.c_str(), "");
    write_err(final ? std::string(line) + "\n" : std::string(line));
}

// Two 64-bit FNV-1a hashes of a path (two offsets), which the paths of a
// report are kept by: 16 bytes a line, whatever the path's length.
struct PathHash {
    std::uint64_t a;
    std::uint64_t b;
    bool operator<(const PathHash& o) const { return a != o.a ? a < o.a : b < o.b; }
    bool operator==(const PathHash& o) const { return a == o.a && b == o.b; }
};

PathHash hash_path(const std::string& path) {
    PathHash h{14695981039346656037ULL, 0x84222325CBF29CE4ULL};
    for (char c : path) {
        h.a = (h.a ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        h.b = (h.b ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
        h.b ^= h.b >> 29;
    }
    return h;
}

// Reads the report of the last batch into DST and marks the inputs that it
// gives as converted.
void mark_converted(const Batch& batch, Tree& tree) {
    std::vector<PathHash> converted;
    std::string line;
    auto take = [&converted](const std::string& whole) {
        std::size_t tab = whole.find('\t');
        if (tab != std::string::npos && whole.compare(tab + 1, 10, "converted\t") == 0) {
            converted.push_back(hash_path(unescape(whole.substr(0, tab))));
        }
    };
    // A last line that the last batch did not finish is left out.
    read_file(batch.dst_native + SEP + REPORT_NAME, [&line, &take](const char* data, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) {
            if (data[k] == '\n') {
                take(line);
                line.clear();
            } else {
                line += data[k];
            }
        }
    });
    std::sort(converted.begin(), converted.end());
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        if (tree.states[i] == PENDING &&
            std::binary_search(converted.begin(), converted.end(), hash_path(shown_path(tree, i)))) {
            tree.states[i] = DONE_BEFORE;
        }
    }
}

// The summary: the counts, then each input that did not convert. Written
// out in pieces, so that a batch of a million failures needs no more memory
// for it than one piece.
void print_summary(const Batch& batch, const Tree& tree, int status) {
    std::size_t counts[6] = {};
    for (std::uint8_t s : tree.states) {
        ++counts[s];
    }
    std::string text = "converted: " + std::to_string(counts[CONVERTED] + counts[DONE_BEFORE]) + "\n" +
                       "failed: " + std::to_string(counts[FAILED]) + "\n" +
                       "not run: " + std::to_string(counts[NOT_RUN]) + "\n" +
                       "interrupted: " + std::to_string(counts[INTERRUPTED] + counts[PENDING]) + "\n";
    const State listed[] = {FAILED, NOT_RUN, INTERRUPTED};
    const char* const labels[] = {"failed", "not run", "interrupted"};
    for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
            if (tree.states[i] != listed[k]) {
                continue;
            }
            text += labels[k];
            text += ": ";
            append_escaped(text, shown_path(tree, i));
            std::string st = status_text(tree, i);
            if (st != "-") {
                text += " (" + st + ")";
            }
            text += ": ";
            append_escaped(text, detail_text(tree, i));
            text += "\n";
            if (text.size() >= 65536) {
                write_out(text);
                text.clear();
            }
        }
    }
    if (batch.report_failed) {
        text += "report: " + batch.report_error + "\n";
    }
    text += "batch status: " + std::to_string(status) + "\n";
    write_out(text);
}

// Writes the whole report again, in the order of the inputs, so that it does
// not depend on the order in which the runs ended.
void rewrite_report(Batch& batch, const Tree& tree) {
    if (batch.report_failed || batch.in_order) {
        return;
    }
    std::string error;
    std::string temp = batch.dst_native + SEP + REPORT_TEMP;
    std::intptr_t file = report_create(temp, error);
    bool ok = file != -1;
    std::string chunk;
    for (std::size_t i = 0; ok && i < tree.inputs.size(); ++i) {
        if (tree.states[i] == PENDING) {
            continue;
        }
        chunk += report_line(tree, i);
        if (chunk.size() >= 65536 || i + 1 == tree.inputs.size()) {
            ok = report_write(file, chunk);
            chunk.clear();
        }
    }
    if (ok && !chunk.empty()) {
        ok = report_write(file, chunk);
    }
    if (file != -1) {
        report_close(file);
    }
    if (!ok) {
        remove_file(temp);
    }
    if (!ok || !rename_over(temp, batch.dst_native + SEP + REPORT_NAME, error)) {
        write_err("korvandel-batch: the report could not be put in order; it keeps the order the runs ended in\n");
    }
}

int run_batch(Batch& batch) {
    Options& options = batch.options;
    std::string error;
    if (!native_path(options.src, batch.src_native, error) || !is_dir(batch.src_native, error)) {
        write_err("korvandel-batch: " + options.src + ": no such folder: " + error + "\n");
        return EXIT_CANNOT_START;
    }
    if (!native_path(options.dst, batch.dst_native, error)) {
        write_err("korvandel-batch: " + options.dst + ": " + error + "\n");
        return EXIT_CANNOT_START;
    }
    batch.src_base = user_base(options.src);
    batch.dst_base = user_base(options.dst);
    std::string src_real;
    std::string dst_real;
    if (!real_path(batch.src_native, src_real, error) || !real_path(batch.dst_native, dst_real, error)) {
        write_err("korvandel-batch: " + error + "\n");
        return EXIT_CANNOT_START;
    }
    if (path_inside(dst_real, src_real)) {
        write_err("korvandel-batch: " + options.dst + " is inside " + options.src +
                  ": the batch would convert its own outputs\n");
        return EXIT_CANNOT_START;
    }
    if (path_inside(src_real, dst_real)) {
        write_err("korvandel-batch: " + options.src + " is inside " + options.dst +
                  ": the outputs would land among the inputs\n");
        return EXIT_CANNOT_START;
    }
    std::string searched;
    batch.tool = find_tool(searched);
    if (batch.tool.empty()) {
        write_err(std::string("korvandel-batch: ") + TOOL_NAME + " not found (looked in " + searched +
                  "): nothing was run\n");
        return EXIT_CANNOT_START;
    }

    Tree tree;
    bool walk_failed = false;
    {
        std::vector<Entry> probe;
        std::string names;
        if (!list_dir(batch.src_native, probe, names, error)) {
            write_err("korvandel-batch: " + options.src + ": folder could not be read: " + error + "\n");
            return EXIT_CANNOT_START;
        }
    }
    walk(tree, batch.src_native, "", walk_failed);

    if (!make_dirs(batch.dst_native, error)) {
        write_err("korvandel-batch: " + options.dst + ": folder could not be made: " + error + "\n");
        return EXIT_CANNOT_START;
    }
    tree.folders[0].made = 1;
    if (options.resume) {
        mark_converted(batch, tree);
    }
    batch.report = report_create(batch.dst_native + SEP + REPORT_NAME, error);
    if (batch.report == -1) {
        write_err("korvandel-batch: the report " + options.dst + SEP + REPORT_NAME + " could not be made: " + error +
                  "\n");
        return EXIT_CANNOT_START;
    }
    catch_interrupts();

    // What is known before any run: the earlier batch's conversions, the
    // inputs that are not run.
    std::size_t total = 0;
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        if (tree.states[i] == PENDING) {
            ++total;
        } else {
            report(batch, tree, i);
        }
    }

    Progress progress;
    progress.shown = err_is_terminal() && total > 0;
    progress.start = now_seconds();
    std::size_t done = 0;
    std::size_t failed = 0;
    std::vector<Run> runs;
    runs.reserve(options.jobs);
    std::size_t next = 0;
    bool stopping = false;
    std::string log;
    const std::size_t count = tree.inputs.size();
    for (;;) {
        if (interrupts() > 0) {
            stopping = true;
        }
        while (!stopping && runs.size() < options.jobs && next < count) {
            std::size_t i = next++;
            if (tree.states[i] != PENDING) {
                continue;
            }
            std::string reason;
            if (!output_folder(batch, tree, tree.inputs[i].folder, reason)) {
                set_outcome(tree, i, FAILED, false, 0, reason);
                report(batch, tree, i);
                ++done;
                ++failed;
                continue;
            }
            std::string stem = stem_of(tree, i);
            std::string rel = rel_path(tree, i);
            Run run;
            run.input = static_cast<std::uint32_t>(i);
            if (!start_run(batch.tool, tool_arg(batch.src_base, batch.src_native, rel),
                           tool_arg(batch.dst_base, batch.dst_native, stem + ".dat"),
                           batch.dst_native + SEP + stem + ".log", run, reason)) {
                set_outcome(tree, i, FAILED, false, 0, reason);
                report(batch, tree, i);
                ++done;
                ++failed;
                continue;
            }
            runs.push_back(run);
        }
        if (runs.empty()) {
            break;
        }
        RunEnd end;
        int k = wait_run(runs, end);
        if (k < 0) {
            if (interrupts() >= 2) {
                for (const Run& run : runs) {
                    stop_run(run);
                }
            }
            stopping = true;
            continue;
        }
        Run run = runs[static_cast<std::size_t>(k)];
        runs.erase(runs.begin() + k);
        read_log(run, log, 16384, 8192);
        finish_run(tree, run.input, end, log, interrupts() > 0);
        if (tree.states[run.input] != CONVERTED) {
            ++failed;
        }
        report(batch, tree, run.input);
        ++done;
        show_progress(progress, done, total, failed, false);
    }
    bool interrupted = stopping || interrupts() > 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (tree.states[i] == PENDING) {
            set_outcome(tree, i, INTERRUPTED, false, 0, "not started");
            report(batch, tree, i);
        }
    }
    show_progress(progress, done, total, failed, true);
    report_close(batch.report);
    rewrite_report(batch, tree);

    int status = EXIT_ALL_CONVERTED;
    for (std::uint8_t s : tree.states) {
        if (s != CONVERTED && s != DONE_BEFORE) {
            status = EXIT_SOME_NOT_CONVERTED;
        }
    }
    if (walk_failed || batch.report_failed) {
        status = EXIT_SOME_NOT_CONVERTED;
    }
    if (interrupted) {
        status = EXIT_INTERRUPTED;
    }
    print_summary(batch, tree, status);
    return status;
}

}  // namespace

int batch_main(int argc, char** argv) {
    Batch batch;
    int status = parse_options(argc, argv, batch.options);
    if (status >= 0) {
        return status;
    }
    return run_batch(batch);
}

}  // namespace kb
