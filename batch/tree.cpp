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
    if (state == NOT_RUN && i < tree.stamps.size()) {
        tree.stamps[i] = NO_STAMP;  // what the walk found by its name may be another file's
    }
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

void sort_listing(Listing& listing) {
    const std::string& names = listing.names;
    std::sort(listing.entries.begin(), listing.entries.end(), [&names](const Entry& a, const Entry& b) {
        return std::strcmp(names.c_str() + a.name, names.c_str() + b.name) < 0;
    });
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

constexpr std::uint32_t NO_FOLDER = 0xFFFFFFFFU;
// The folders of the walk's path held open at most besides SRC; the others
// are opened again when the walk comes back to them.
constexpr std::size_t OPEN_FRAMES = 32;

// A folder of the walk's path: its entries and the next one to look at.
struct Frame {
    Listing listing;
    std::vector<std::size_t> clash_with;
    std::size_t next = 0;
    std::size_t rel_size = 0;          // its path below SRC: the first rel_size bytes of Walk::rel
    std::uint32_t folder = NO_FOLDER;  // its place in Tree::folders, once it holds an entry
    OpenDir dir;
};

// The walk: an explicit path of folders, so that no depth of SRC can
// exhaust the stack.
struct Walk {
    Tree& tree;
    const std::string& src_native;
    bool follow;
    bool& walk_failed;
    std::vector<Frame> path{};
    std::vector<DirId> ids{};  // the folders of path, for the loop check
    std::string rel{};         // the path below SRC of the last folder of path
};

std::string native_of(const Walk& w, std::size_t rel_size) {
    return rel_size == 0 ? w.src_native : w.src_native + SEP + w.rel.substr(0, rel_size);
}

std::uint32_t register_folder(Walk& w, std::size_t rel_size) {
    w.tree.folders.push_back(Folder{add_string(w.tree.folder_paths, w.rel.substr(0, rel_size)), 0});
    return static_cast<std::uint32_t>(w.tree.folders.size() - 1);
}

std::uint32_t folder_of(Walk& w, Frame& frame) {
    if (frame.folder == NO_FOLDER) {
        frame.folder = register_folder(w, frame.rel_size);
    }
    return frame.folder;
}

bool list_frame(Walk& w, Frame& frame, std::string& error) {
    std::string native = native_of(w, frame.rel_size);
    if (!list_open_dir(frame.dir, native, frame.listing.entries, frame.listing.names, error)) {
        return false;
    }
    sort_listing(frame.listing);
    frame.clash_with = entry_clashes(frame.listing);
    return true;
}

// Opens the folder at place k of the path again, below SRC's descriptor: by
// its path when that is short enough, else one name after the other.
bool reopen(Walk& w, std::size_t k, std::string& error) {
    Frame& frame = w.path[k];
    std::string native = native_of(w, frame.rel_size);
    OpenDir dir;
    if (path_fits(native)) {
        if (!open_dir(nullptr, "", native, true, dir, error)) {
            return false;
        }
    } else {
        dir = w.path[0].dir;
        for (std::size_t j = 1; j <= k; ++j) {
            std::size_t from = w.path[j - 1].rel_size + (j > 1 ? 1 : 0);
            OpenDir next;
            bool opened = open_dir(&dir, w.rel.substr(from, w.path[j].rel_size - from), "", true, next, error);
            if (j > 1) {
                close_dir(dir);
            }
            if (!opened) {
                return false;
            }
            dir = next;
        }
    }
    if (!(dir.id == frame.dir.id)) {
        close_dir(dir);
        error = "the folder was moved during the walk";
        return false;
    }
    frame.dir = dir;
    return true;
}

// At most OPEN_FRAMES folders of the path held open, besides SRC.
void limit_open(Walk& w) {
    if (w.path.size() > OPEN_FRAMES + 1) {
        close_dir(w.path[w.path.size() - 1 - OPEN_FRAMES].dir);
    }
}

void settle(Walk& w, std::uint32_t folder, const std::string& name, const std::string& reason) {
    std::size_t i = add_input(w.tree, folder, name);
    set_outcome(w.tree, i, NOT_RUN, false, 0, reason);
}

// Walks into the subfolder name of the last folder of the path (a link to a
// folder with link): it joins the path, or is listed as not run.
void enter(Walk& w, const std::string& name, bool link) {
    std::size_t parent = w.path.size() - 1;
    std::size_t parent_size = w.rel.size();
    Frame child;
    std::string error;
    bool open = w.path[parent].dir.handle != -1 || reopen(w, parent, error);
    w.rel += parent_size == 0 ? name : SEP + name;
    child.rel_size = w.rel.size();
    open = open && open_dir(&w.path[parent].dir, name, native_of(w, child.rel_size), link, child.dir, error);
    if (open && met_on_path(w.ids, child.dir.id)) {
        close_dir(child.dir);
        w.rel.resize(parent_size);
        settle(w, folder_of(w, w.path[parent]), name, "a loop");
        return;
    }
    if (!open || !list_frame(w, child, error)) {
        close_dir(child.dir);
        settle(w, register_folder(w, child.rel_size), "", "folder could not be read: " + error);
        w.rel.resize(parent_size);
        w.walk_failed = true;
        return;
    }
    w.ids.push_back(child.dir.id);
    w.path.push_back(std::move(child));
    limit_open(w);
}

// An input's size and time, through a link, from its open folder.
// One look at an input: its stamp, and its identity where an output's name
// could reach it.
void look_at_input(Walk& w, const Frame& folder, const std::string& name, std::size_t i) {
    InputFacts facts;
    if (!input_facts(folder.dir, name, native_of(w, folder.rel_size) + SEP + name, facts)) {
        w.tree.stamps[i] = NO_STAMP;
        return;
    }
    w.tree.stamps[i] = Stamp{facts.size, facts.mtime_ns};
    if (facts.keep_id) {
        w.tree.input_ids.push_back(facts.id);
    }
}

// The next entry of the last folder of the path.
void step(Walk& w) {
    Frame& top = w.path.back();
    std::size_t e = top.next++;
    std::string name = top.listing.name(e);
    EntryKind kind = top.listing.entries[e].kind;
    if (kind == ENTRY_DIR || (kind == ENTRY_LINK_DIR && w.follow)) {
        enter(w, name, kind == ENTRY_LINK_DIR);
    } else if (kind == ENTRY_LINK_DIR) {
        settle(w, folder_of(w, top), name, "a link to a folder");
    } else if (is_input(kind, name)) {
        std::size_t i = add_input(w.tree, folder_of(w, top), name);
        if (kind == ENTRY_FILE) {
            look_at_input(w, top, name, i);
        }
        if (kind == ENTRY_OTHER) {
            set_outcome(w.tree, i, NOT_RUN, false, 0, "not a regular file");
        } else if (top.clash_with[e] != NO_CLASH) {
            set_outcome(w.tree, i, NOT_RUN, false, 0, "same output as " + top.listing.name(top.clash_with[e]));
        }
    }
}

void leave(Walk& w) {
    close_dir(w.path.back().dir);
    w.path.pop_back();
    w.ids.pop_back();
    if (!w.path.empty()) {
        w.rel.resize(w.path.back().rel_size);
    }
}

}  // namespace

bool met_on_path(const std::vector<DirId>& path, const DirId& id) {
    return std::find(path.begin(), path.end(), id) != path.end();
}

bool walk(Tree& tree, const std::string& src_native, bool& walk_failed, std::string& error, bool follow) {
    Walk w{tree, src_native, follow, walk_failed};
    Frame root;
    if (!open_dir(nullptr, "", src_native, true, root.dir, error) || !list_frame(w, root, error)) {
        close_dir(root.dir);
        return false;
    }
    root.folder = register_folder(w, 0);
    w.ids.push_back(root.dir.id);
    w.path.push_back(std::move(root));
    while (!w.path.empty()) {
        if (w.path.back().next == w.path.back().listing.entries.size()) {
            leave(w);
        } else {
            step(w);
        }
    }
    std::sort(tree.input_ids.begin(), tree.input_ids.end());
    tree.input_ids.erase(std::unique(tree.input_ids.begin(), tree.input_ids.end()), tree.input_ids.end());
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

namespace {

// The hash of the folder's shown path with the / that ends it, from which
// its inputs' parts are hashed on ("" for SRC).
std::uint64_t folder_hash(const Tree& tree, std::uint32_t folder) {
    std::string shown = folder_path(tree, folder);
    if (!shown.empty()) {
        std::replace(shown.begin(), shown.end(), SEP, '/');
        shown += '/';
    }
    return fnv1a(FNV_OFFSET, shown.data(), shown.size());
}

}  // namespace

void keep_part(Tree& tree) {
    if (tree.part.n == 0) {
        return;
    }
    std::vector<std::uint64_t> hashes(tree.folders.size());
    std::vector<bool> hashed(tree.folders.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        const Input& input = tree.inputs[i];
        if (!hashed[input.folder]) {
            hashes[input.folder] = folder_hash(tree, input.folder);
            hashed[input.folder] = true;
        }
        const char* name = tree.names.get(input.name);
        if (*name == '\0' ||
            part_of(fnv1a(hashes[input.folder], name, std::strlen(name)), tree.part.n) == tree.part.k) {
            tree.inputs[kept] = input;
            tree.states[kept] = tree.states[i];
            if (i < tree.stamps.size()) {
                tree.stamps[kept] = tree.stamps[i];
            }
            ++kept;
        }
    }
    tree.inputs.resize(kept);
    tree.states.resize(kept);
    tree.stamps.resize(std::min(kept, tree.stamps.size()));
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

void mark_folder_clashes(Tree& tree, bool fold) {
    std::unordered_set<std::string> folders;
    for (std::uint32_t f = 0; f < tree.folders.size(); ++f) {
        std::string path = folder_path(tree, f);
        for (std::size_t cut = 0; cut != std::string::npos && !path.empty();) {
            cut = path.find(SEP, cut + 1);
            folders.insert(fold_name(path.substr(0, cut), fold));
        }
    }
    for (std::size_t i = 0; i < tree.inputs.size() && !folders.empty(); ++i) {
        if (tree.states[i] != PENDING) {
            continue;
        }
        std::string stem = output_stem(rel_path(tree, i));
        for (const char* suffix : {".dat", ".log"}) {
            if (folders.count(fold_name(stem + suffix, fold)) != 0) {
                std::string shown = output_stem(shown_path(tree, i)) + suffix;
                set_outcome(tree, i, NOT_RUN, false, 0, "same output as the folder " + shown);
                break;
            }
        }
    }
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

// An output that is an input under another name, and its path below DST.
struct TakenInput {
    DirId id;
    std::string output;
};

// Why an existing file named like an output keeps its input (input_native)
// from running: it is that input, another name of a file (a hard link), or
// another input; nullptr when none.
const char* shared_reason(const Tree& tree, const OutFolder& out, const std::string& name,
                          const std::string& input_native, const std::string& output, std::vector<TakenInput>& taken) {
    DirId id;
    DirId own;
    std::uint32_t links = 0;
    if (!name_id(out, name, id, links)) {
        return nullptr;
    }
    if (!std::binary_search(tree.input_ids.begin(), tree.input_ids.end(), id)) {
        return links > 1 ? "output is a link: " : nullptr;
    }
    if (path_id(input_native, own) && own == id) {
        return "output is the input: ";
    }
    taken.push_back(TakenInput{id, output});
    return links > 1 ? "output is a link: " : "output is another input: ";
}

// The input i, pending, whose output folder is open in out.
void refuse_if_taken(Tree& tree, std::size_t i, const OutFolder& out, const std::string& src_native,
                     std::vector<TakenInput>& taken) {
    std::string stem = output_stem(tree.names.get(tree.inputs[i].name));
    for (const char* suffix : {".dat", ".log"}) {
        NameKind kind = kind_in(out, stem + suffix);
        const char* reason = taken_reason(kind);
        if (kind == NAME_FILE) {
            std::string output = output_stem(shown_path(tree, i)) + suffix;
            reason = shared_reason(tree, out, stem + suffix, src_native + SEP + rel_path(tree, i), output, taken);
        }
        if (reason != nullptr) {
            set_outcome(tree, i, NOT_RUN, false, 0, reason + stem + suffix);
            return;
        }
    }
}

// The pending inputs that are one of the outputs taken.
void refuse_taken_inputs(Tree& tree, const std::string& src_native, std::vector<TakenInput>& taken) {
    std::sort(taken.begin(), taken.end(), [](const TakenInput& a, const TakenInput& b) { return a.id < b.id; });
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        DirId id;
        if (tree.states[i] != PENDING || !path_id(src_native + SEP + rel_path(tree, i), id)) {
            continue;
        }
        auto at = std::lower_bound(taken.begin(), taken.end(), id,
                                   [](const TakenInput& a, const DirId& b) { return a.id < b; });
        if (at != taken.end() && at->id == id) {
            set_outcome(tree, i, NOT_RUN, false, 0, "input is an output: " + at->output);
        }
    }
}

}  // namespace

void refuse_taken_outputs(Tree& tree, const OutFolder& dst, const std::string& src_native) {
    OutFolder out;
    FolderOpen got = FOLDER_MISSING;
    std::uint32_t open_for = NO_OUTCOME;
    std::string error;
    std::vector<TakenInput> taken;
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
            refuse_if_taken(tree, i, out, src_native, taken);
        }
    }
    close_folder(out);
    if (!taken.empty()) {
        refuse_taken_inputs(tree, src_native, taken);
    }
}

}  // namespace kb
