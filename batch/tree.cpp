#include "tree.hpp"

#include <algorithm>
#include <cstring>

#include "batch_platform.hpp"
#include "names.hpp"

namespace kb {

const char* const STATE_NAMES[] = {"pending", "converted", "failed", "not-run", "interrupted", "converted"};

std::uint32_t NameStore::add(const char* text, std::size_t length) {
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

std::uint32_t add_string(std::string& buffer, const std::string& text) {
    auto at = static_cast<std::uint32_t>(buffer.size());
    buffer += text;
    buffer += '\0';
    return at;
}

const char* folder_path(const Tree& tree, std::uint32_t folder) {
    return tree.folder_paths.c_str() + tree.folders[folder].path;
}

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

namespace {

// A folder's entries, sorted by the bytes of their names.
struct Listing {
    std::vector<Entry> entries;
    std::string names;

    std::string name(std::size_t e) const { return names.c_str() + entries[e].name; }
};

bool list_sorted(const std::string& native, Listing& listing, std::string& error) {
    if (!list_dir(native, listing.entries, listing.names, error)) {
        return false;
    }
    const std::string& names = listing.names;
    std::sort(listing.entries.begin(), listing.entries.end(), [&names](const Entry& a, const Entry& b) {
        return std::strcmp(names.c_str() + a.name, names.c_str() + b.name) < 0;
    });
    return true;
}

// name in the folder path ("" for SRC).
std::string below(const std::string& path, const std::string& name) {
    std::string joined = path;
    if (!joined.empty()) {
        joined += SEP;
    }
    joined += name;
    return joined;
}

std::size_t add_input(Tree& tree, std::uint32_t folder, const std::string& name) {
    auto i = tree.inputs.size();
    tree.inputs.push_back(Input{folder, tree.names.add(name.data(), name.size()), NO_OUTCOME});
    tree.states.push_back(PENDING);
    return i;
}

// For each entry, the entry whose output it would write too, or NO_CLASH.
std::vector<std::size_t> entry_clashes(const Listing& listing) {
    std::vector<std::string> inputs;
    std::vector<std::size_t> places;
    for (std::size_t e = 0; e < listing.entries.size(); ++e) {
        if (listing.entries[e].kind == ENTRY_FILE && has_rec_suffix(listing.name(e))) {
            inputs.push_back(listing.name(e));
            places.push_back(e);
        }
    }
    std::vector<std::size_t> partner = clashes(inputs, FOLD_CASE);
    std::vector<std::size_t> by_entry(listing.entries.size(), NO_CLASH);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        by_entry[places[k]] = partner[k] == NO_CLASH ? NO_CLASH : places[partner[k]];
    }
    return by_entry;
}

void walk_folder(Tree& tree, const std::string& native, const std::string& rel, bool& walk_failed);

// The folder's entries, once it is listed: its inputs, and its subfolders walked.
void add_folder(Tree& tree, const std::string& native, const std::string& rel, const Listing& listing,
                bool& walk_failed) {
    auto folder = static_cast<std::uint32_t>(tree.folders.size() - 1);
    std::vector<std::size_t> clash_with = entry_clashes(listing);
    for (std::size_t e = 0; e < listing.entries.size(); ++e) {
        std::string name = listing.name(e);
        EntryKind kind = listing.entries[e].kind;
        if (kind == ENTRY_DIR) {
            walk_folder(tree, below(native, name), below(rel, name), walk_failed);
            continue;
        }
        if (!is_input(kind, name)) {
            continue;
        }
        std::size_t i = add_input(tree, folder, name);
        if (kind == ENTRY_OTHER) {
            set_outcome(tree, i, NOT_RUN, false, 0, "not a regular file");
        } else if (clash_with[e] != NO_CLASH) {
            set_outcome(tree, i, NOT_RUN, false, 0, "same output as " + listing.name(clash_with[e]));
        }
    }
}

void walk_folder(Tree& tree, const std::string& native, const std::string& rel, bool& walk_failed) {
    tree.folders.push_back(Folder{add_string(tree.folder_paths, rel), 0});
    Listing listing;
    std::string error;
    if (!list_sorted(native, listing, error)) {
        std::size_t i = add_input(tree, static_cast<std::uint32_t>(tree.folders.size() - 1), "");
        set_outcome(tree, i, NOT_RUN, false, 0, "folder could not be read: " + error);
        walk_failed = true;
        return;
    }
    add_folder(tree, native, rel, listing, walk_failed);
}

}  // namespace

bool walk(Tree& tree, const std::string& src_native, bool& walk_failed, std::string& error) {
    Listing listing;
    if (!list_sorted(src_native, listing, error)) {
        return false;
    }
    tree.folders.push_back(Folder{add_string(tree.folder_paths, ""), 0});
    add_folder(tree, src_native, "", listing, walk_failed);
    return true;
}

void mark_path_clashes(Tree& tree) {
    std::vector<std::uint32_t> pending;
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        if (tree.states[i] == PENDING) {
            pending.push_back(static_cast<std::uint32_t>(i));
        }
    }
    auto key = [&tree, &pending](std::size_t k) { return fold_name(output_stem(rel_path(tree, pending[k])), true); };
    for (const Clash& c : key_clashes(pending.size(), key)) {
        std::size_t partner = pending[c.partner];
        bool one_folder = tree.inputs[pending[c.input]].folder == tree.inputs[partner].folder;
        set_outcome(tree, pending[c.input], NOT_RUN, false, 0,
                    "same output as " + (one_folder ? std::string(tree.names.get(tree.inputs[partner].name))
                                                    : shown_path(tree, partner)));
    }
}

void mark_unliteral_names(Tree& tree) {
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        if (tree.states[i] == PENDING) {
            std::string problem = path_literal_problem(rel_path(tree, i));
            if (!problem.empty()) {
                set_outcome(tree, i, NOT_RUN, false, 0, problem);
            }
        }
    }
}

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

bool output_folder(const OutFolder& dst, Tree& tree, std::uint32_t folder, OutFolder& out, State& state,
                   std::string& reason) {
    Folder& f = tree.folders[folder];
    std::string rel = folder_path(tree, folder);
    std::string error;
    FolderOpen got = open_below(dst, rel, f.made != 1, out, error);
    if (got == FOLDER_MISSING) {
        got = open_below(dst, rel, true, out, error);
    }
    if (got == FOLDER_OPENED) {
        f.made = 1;
        return true;
    }
    // PENDING: the open lacked a descriptor, and may be tried again once a
    // run has ended.
    state = got == FOLDER_LINK ? NOT_RUN : got == FOLDER_BUSY ? PENDING : FAILED;
    reason = got == FOLDER_LINK ? "output folder is a link: " + error
                                : "output folder " + rel + " could not be made: " + error;
    return false;
}

namespace {

// Why an existing output name keeps an input from running, or nullptr.
const char* taken_reason(NameKind kind) {
    switch (kind) {
    case NAME_DIR: return "output is a folder: ";
    case NAME_LINK: return "output is a link: ";
    case NAME_OTHER: return "output is not a regular file: ";
    default: return nullptr;
    }
}

// The input i, pending, whose output folder is open in out.
void refuse_if_taken(Tree& tree, std::size_t i, const OutFolder& out) {
    std::string stem = output_stem(tree.names.get(tree.inputs[i].name));
    for (const char* suffix : {".dat", ".log"}) {
        const char* reason = taken_reason(kind_in(out, stem + suffix));
        if (reason != nullptr) {
            set_outcome(tree, i, NOT_RUN, false, 0, reason + stem + suffix);
            return;
        }
    }
}

}  // namespace

void refuse_taken_outputs(Tree& tree, const OutFolder& dst) {
    OutFolder out;
    FolderOpen got = FOLDER_MISSING;
    std::uint32_t open_for = NO_OUTCOME;
    std::string error;
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        if (tree.states[i] != PENDING) {
            continue;
        }
        std::uint32_t folder = tree.inputs[i].folder;
        if (folder != open_for) {
            close_folder(out);
            got = open_below(dst, folder_path(tree, folder), false, out, error);
            open_for = folder;
        }
        if (got == FOLDER_OPENED) {
            refuse_if_taken(tree, i, out);
        }
    }
    close_folder(out);
}

}  // namespace kb
