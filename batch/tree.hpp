// The inputs of a batch, as the walk of SRC finds them, and what became of
// each one. Compact on purpose: a million inputs take a few tens of MiB.
#ifndef KORVANDEL_BATCH_TREE_HPP
#define KORVANDEL_BATCH_TREE_HPP

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch_platform.hpp"
#include "part.hpp"

namespace kb {

// The states of an input, as the report writes them.
enum State : std::uint8_t { PENDING, CONVERTED, FAILED, NOT_RUN, INTERRUPTED, DONE_BEFORE };
extern const char* const STATE_NAMES[];

// A folder of SRC that holds inputs (SRC itself is always the first): its
// path below SRC (empty for SRC itself), and whether its output folder has
// been made (so that it is opened, not made again).
struct Folder {
    std::uint32_t path;  // offset in Tree::folder_paths (NUL-terminated)
    std::uint8_t made;   // 0 not yet, 1 made, 2 could not be made
};

// One input: its folder and its name (NUL-terminated in Tree::names); an
// unreadable folder is an entry with an empty name.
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

// An input's size in bytes and modification time (nanoseconds since
// 1970-01-01 UTC), as the walk found them, through a link to a file; a size
// of UNKNOWN_SIZE where they could not be had or the input is not run.
struct Stamp {
    std::uint64_t size;
    std::int64_t mtime;
    bool operator==(const Stamp& o) const { return size == o.size && mtime == o.mtime; }
};
constexpr std::uint64_t UNKNOWN_SIZE = 0xFFFFFFFFFFFFFFFFULL;
constexpr Stamp NO_STAMP{UNKNOWN_SIZE, 0};

// Names kept end to end in pieces of 1 MiB that never move, so that the
// store grows without copying (and without the peak of a copy). A name
// never straddles two pieces; its offset is piece * PIECE + place.
constexpr std::uint32_t PIECE = 1U << 20;

struct NameStore {
    std::vector<std::unique_ptr<char[]>> pieces;
    std::uint32_t used = PIECE;  // in the last piece

    std::uint32_t add(const char* text, std::size_t length);
    const char* get(std::uint32_t at) const { return pieces[at / PIECE].get() + at % PIECE; }
};

struct Tree {
    // The part whose inputs keep_part keeps (n 0: every input).
    Part part;
    std::string folder_paths;
    std::vector<Folder> folders;
    NameStore names;
    // Deques: they grow by blocks, never copying what they hold.
    std::deque<Input> inputs;
    std::deque<std::uint8_t> states;
    std::deque<Outcome> outcomes;
    std::deque<Stamp> stamps;  // by input, as inputs (an input without one has NO_STAMP)
    std::string details;
    // The details already kept, so that the many inputs that end alike (the
    // same reason, the same error line) share one copy.
    std::unordered_map<std::string, std::uint32_t> detail_index;
    // The identities of the inputs (device and inode, or volume serial and
    // file index), sorted: 16 bytes an input, to tell an output that is an
    // input under another name.
    std::vector<DirId> input_ids;
};

std::uint32_t add_string(std::string& buffer, const std::string& text);
const char* folder_path(const Tree& tree, std::uint32_t folder);

// The input's path below SRC ("a/x.rec"; an unreadable folder: "a/").
std::string rel_path(const Tree& tree, std::size_t i);
// The path as the report and the summary give it: with / between folders on
// every system (no Windows name holds a / or a \).
std::string shown_path(const Tree& tree, std::size_t i);

Stamp stamp_of(const Tree& tree, std::size_t i);

void set_outcome(Tree& tree, std::size_t i, State state, bool has_status, std::int32_t status,
                 const std::string& detail);
// The status and the detail as the report and the summary give them ("-"
// for none).
std::string status_text(const Tree& tree, std::size_t i);
std::string detail_text(const Tree& tree, std::size_t i);

// Walks SRC (native, as the platform opens it): its inputs and its
// subfolders, in the byte order of their names, so that the order of the
// inputs does not depend on the system's. Two inputs of one folder that
// would write one output are both not run. A link to a folder is not run,
// or with follow walked as a folder; a folder that is one of the folders
// it lies in is not run, "a loop". False with error when SRC itself cannot
// be listed; walk_failed when a folder below it could not.
bool walk(Tree& tree, const std::string& src_native, bool& walk_failed, std::string& error, bool follow = false);

// Whether the folder id is one of path's (a loop, through a link or a mount).
bool met_on_path(const std::vector<DirId>& path, const DirId& id);

// Marks not run the pending inputs whose whole output paths, folders
// included, differ only in case ("A/x.rec" and "a/x.rec"): for a DST that
// folds case. The walk has already refused the clashes inside one folder
// that hold on every system.
void mark_path_clashes(Tree& tree);
// Marks not run the pending inputs whose paths hold a name that Windows
// would not take as written (a device, a trailing dot or blank), for
// folders that are not in the \\?\ form through which such names are
// given to korvandel.
void mark_unliteral_names(Tree& tree);

// Keeps only the inputs of tree.part, once every rule that needs the whole
// tree (the clashes) has been applied; an unreadable folder is kept in
// every part, as any part may have inputs in it.
void keep_part(Tree& tree);

// Makes a folder and the folders above it that are missing.
bool make_dirs(const std::string& native, std::string& error);
// Opens the output folder of an input's folder below DST, made as needed,
// never through a link. False with the input's state and reason: not-run
// when a part of it is a link, failed when it cannot be made, pending when
// it lacked a descriptor (EMFILE, ENFILE) that a run ending may free.
bool output_folder(const OutFolder& dst, Tree& tree, std::uint32_t folder, OutFolder& out, State& state,
                   std::string& reason);

// Marks not run the pending inputs whose .dat or .log is the path of a
// folder of SRC that holds inputs (x.rec beside a folder x.dat/), whose
// output folder it would be; with fold, names compared in upper case.
void mark_folder_clashes(Tree& tree, bool fold);

// Before any run: the pending inputs whose .dat or .log is a folder, a link
// (a hard link too: a file of more than one name), another input, or no
// regular file are not run, and so are the inputs (SRC's native path
// src_native) that are such an output. (An output folder that is a link is
// refused when the input's run is to start, as it may become one later.)
void refuse_taken_outputs(Tree& tree, const OutFolder& dst, const std::string& src_native);

}  // namespace kb

#endif
