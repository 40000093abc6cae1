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

Stamp stamp_of(const Tree& tree, std::size_t i) {
    return i < tree.stamps.size() ? tree.stamps[i] : NO_STAMP;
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
    tree.stamps.push_back(NO_STAMP);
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
        if (kind == ENTRY_FILE) {
            Stamp& stamp = tree.stamps[i];
            if (!file_stamp(below(native, name), stamp.size, stamp.mtime)) {
                stamp = NO_STAMP;
            }
        }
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

bool output_folder(const std::string& dst_native, Tree& tree, std::uint32_t folder, std::string& error) {
    Folder& f = tree.folders[folder];
    if (f.made == 1) {
        return true;
    }
    std::string rel = folder_path(tree, folder);
    std::string native = dst_native + (rel.empty() ? "" : std::string(1, SEP) + rel);
    if (f.made == 0) {
        f.made = make_dirs(native, error) ? 1 : 2;
    }
    if (f.made == 2 && error.empty()) {
        is_dir(native, error);
    }
    if (f.made == 2) {
        error = "output folder " + rel + " could not be made: " + error;
    }
    return f.made == 1;
}

}  // namespace kb
