// korvandel-batch: converts every .rec file of a tree with korvandel, one
// process per file, a few at a time, and accounts for every input in a
// report and a summary.
#include <string>
#include <vector>

#include "batch_main.hpp"
#include "batch_platform.hpp"
#include "display.hpp"
#include "names.hpp"
#include "options.hpp"
#include "pool.hpp"
#include "report.hpp"
#include "resolve.hpp"
#include "tool_search.hpp"
#include "tree.hpp"

namespace kb {

namespace {

bool refuse(const std::string& message) {
    write_err("korvandel-batch: " + message + "\n");
    return false;
}

bool native_folder(const std::string& user, std::string& native, std::string& error) {
    const char* problem = folder_name_problem(user);
    if (problem != nullptr) {
        error = problem;
        return false;
    }
    std::string base = user_base(user);
    std::string device = WINDOWS_NAMES ? reserved_device(base.substr(base.find_last_of("\\/:") + 1)) : "";
    if (!device.empty()) {
        error = "a name Windows reserves: " + device;
        return false;
    }
    return native_path(user, native, error);
}

// The identities of the folders of a real path that exist: the root, each
// folder below it, the path's own folder.
std::vector<DirId> chain_ids(const std::string& real) {
    std::vector<DirId> chain;
    for (std::size_t cut = real.find(SEP);; cut = real.find(SEP, cut + 1)) {
        std::string part = cut == std::string::npos ? real : real.substr(0, cut == 0 ? 1 : cut);
        if (!part.empty() && part.back() == ':') {
            part += SEP;  // a drive's root, not the drive's device
        }
        // \\?\ and \\?\UNC name devices, not folders.
        bool device = WINDOWS_NAMES && (part.size() < 4 || part == "\\\\?\\UNC");
        DirId id;
        if (!device && path_id(part, id)) {
            chain.push_back(id);
        }
        if (cut == std::string::npos) {
            return chain;
        }
    }
}

// A real path as its folders list it (POSIX: on a file system that folds
// case, a part may be written in another case than the folder's own).
std::string spelled(const std::string& real) {
    if (FOLD_CASE) {
        return real;  // compared in upper case already
    }
    auto exists = [](const std::string& path) {
        DirId id;
        return path_id(path, id);
    };
    auto list = [](const std::string& folder) {
        std::vector<Entry> entries;
        std::string names;
        std::string error;
        std::vector<std::string> found;
        if (list_dir(folder, entries, names, error)) {
            for (const Entry& e : entries) {
                found.emplace_back(names.c_str() + e.name);
            }
        }
        return found;
    };
    return listed_spelling(real, exists, list);
}

// Neither folder lies inside the other, by their real paths and by the
// identities of their folders: one folder under two paths (a bind mount, a
// name that differs in case on a file system that folds it) is caught too.
bool folders_apart(const Options& options, const BatchPaths& paths) {
    std::string error;
    std::string src_real;
    std::string dst_real;
    if (!real_path(paths.src_native, src_real, error) || !real_path(paths.dst_native, dst_real, error)) {
        return refuse(error);
    }
    src_real = spelled(src_real);
    dst_real = spelled(dst_real);
    DirId src_id;
    DirId dst_id;
    bool src_known = path_id(paths.src_native, src_id);
    bool dst_known = path_id(paths.dst_native, dst_id);
    if (path_inside(dst_real, src_real) || (src_known && met_on_path(chain_ids(dst_real), src_id))) {
        return refuse(options.dst + " is inside " + options.src + ": the batch would convert its own outputs");
    }
    if (path_inside(src_real, dst_real) || (dst_known && met_on_path(chain_ids(src_real), dst_id))) {
        return refuse(options.src + " is inside " + options.dst + ": the outputs would land among the inputs");
    }
    return true;
}

// SRC is a folder, and neither folder lies inside the other.
bool check_folders(const Options& options, BatchPaths& paths) {
    std::string error;
    if (!native_folder(options.src, paths.src_native, error) || !is_dir(paths.src_native, error)) {
        return refuse(options.src + ": no such folder: " + error);
    }
    if (!native_folder(options.dst, paths.dst_native, error)) {
        return refuse(options.dst + ": " + error);
    }
    paths.src_base = user_base(options.src);
    paths.dst_base = user_base(options.dst);
    if (WINDOWS_NAMES) {
        paths.src_base = trimmed_base(paths.src_base);
        paths.dst_base = trimmed_base(paths.dst_base);
    }
    return folders_apart(options, paths);
}

bool find_korvandel(BatchPaths& paths) {
    std::string searched;
    paths.tool = find_tool(searched);
    return !paths.tool.empty() ||
           refuse(std::string(TOOL_NAME) + " not found (looked in " + searched + "): nothing was run");
}

// A --resume into a DST whose report is that of another split (another
// number of parts, or parts against the whole batch) would find none of its
// conversions and run everything again: refused.
bool same_split(const Options& options, const BatchPaths& paths) {
    std::vector<Entry> entries;
    std::string names;
    std::string error;
    if (!list_dir(paths.dst_native, entries, names, error)) {
        return true;  // making the report tells what is wrong with DST
    }
    std::vector<std::string> listed;
    listed.reserve(entries.size());
    for (const Entry& entry : entries) {
        listed.emplace_back(names.c_str() + entry.name);
    }
    std::string other;
    unsigned n = 0;
    if (!other_split_report(listed, options.part, other, n)) {
        return true;
    }
    std::string whose = n == 0 ? "a whole batch" : "a batch in " + std::to_string(n) + " parts";
    std::string asked = n == 0 ? "no --part" : "--part K/" + std::to_string(n);
    return refuse(options.dst + " holds " + other + ", the report of " + whose + ": --resume needs the same split (" +
                  asked + ")");
}

// DST's own file name as the user named DST.
std::string shown_own(const Options& options, const std::string& name) {
    return options.dst + SEP + name;
}

// DST locked for this batch alone, and what holds its report's name: its
// own files are never opened through a link.
bool lock_dst(const Options& options, const BatchPaths& paths, FileKind& earlier) {
    std::string error;
    earlier = own_file_kind(paths.dst_native, report_name(options.part));
    if (earlier == FILE_STRANGE) {
        return refuse(shown_own(options, report_name(options.part)) +
                      " is not a regular file (a link?): it is neither read nor written through; nothing was run");
    }
    FileKind lock = take_lock(paths.dst_native, lock_name(options.part), error);
    if (lock == FILE_STRANGE) {
        return refuse(options.dst + " is in use by another batch (" + shown_own(options, lock_name(options.part)) +
                      " is locked): nothing was run");
    }
    if (lock == FILE_NONE) {
        return refuse("the lock " + shown_own(options, lock_name(options.part)) + " could not be taken: " + error);
    }
    return true;
}

// DST made, opened and locked, the earlier report read (--resume) or said
// to be replaced, the inputs whose outputs are taken refused.
bool prepare_dst(const Options& options, BatchPaths& paths, Tree& tree) {
    std::string error;
    if (!make_dirs(paths.dst_native, error) || !open_dst(paths.dst_native, paths.dst_folder, error)) {
        return refuse(options.dst + ": folder could not be made: " + error);
    }
    tree.folders[0].made = 1;
    if (!folders_apart(options, paths)) {
        return false;  // DST, now made, is SRC or holds it after all
    }
    FileKind earlier = FILE_NONE;
    if ((options.resume && !same_split(options, paths)) || !lock_dst(options, paths, earlier)) {
        return false;
    }
    std::string note;
    bool fold = folds_case(paths.dst_folder, note);
    if (!note.empty()) {
        write_err("korvandel-batch: " + options.dst + ": whether it folds case could not be probed (" + note +
                  "): names that differ only in case are taken as one\n");
    }
    if (fold) {
        mark_path_clashes(tree);
    }
    mark_folder_clashes(tree, fold);
    if (WINDOWS_NAMES && (!literal_form(paths.src_native) || !literal_form(paths.dst_native))) {
        mark_unliteral_names(tree);
    }
    keep_part(tree);
    if (earlier == FILE_PLAIN && options.resume) {
        mark_converted(tree, paths.dst_native);
    } else if (earlier == FILE_PLAIN) {
        write_err("korvandel-batch: the report of an earlier batch, " + shown_own(options, report_name(options.part)) +
                  ", is replaced (--resume would run only what it does not give as converted)\n");
    }
    refuse_taken_outputs(tree, paths.dst_folder, paths.src_native);
    return true;
}

int run_batch(const Options& options) {
    BatchPaths paths;
    Tree tree;
    ReportFile report_file;
    bool walk_failed = false;
    std::string error;
    if (!check_folders(options, paths) || !find_korvandel(paths)) {
        return EXIT_CANNOT_START;
    }
    tree.part = options.part;
    if (!walk(tree, paths.src_native, walk_failed, error, options.follow)) {
        refuse(options.src + ": folder could not be read: " + error);
        return EXIT_CANNOT_START;
    }
    std::size_t total = 0;
    if (!prepare_dst(options, paths, tree)) {
        return EXIT_CANNOT_START;
    }
    if (!start_report(report_file, tree, paths.dst_native, total, error)) {
        refuse("the report " + shown_own(options, report_name(options.part)) + " could not be made: " + error);
        return EXIT_CANNOT_START;
    }
    catch_interrupts();
    Progress progress;
    progress.shown = err_is_terminal() && total > 0;
    progress.start = now_seconds();
    Pool pool{paths, tree, report_file, progress, options.jobs, total};
    bool interrupted = run_pool(pool);
    if (!pool.wait_error.empty()) {
        write_err("korvandel-batch: the runs could not be waited for: " + pool.wait_error + "; the batch stops\n");
    }
    report_close(report_file.file);
    if (!rewrite_report(report_file, tree, paths.dst_native)) {
        write_err("korvandel-batch: the report could not be put in order; it keeps the order the runs ended in\n");
    }
    int status =
        !pool.wait_error.empty() ? EXIT_CANNOT_START : batch_status(tree, walk_failed, report_file.failed, interrupted);
    write_summary(tree, report_file.error, status, [](const std::string& text) { write_out(text); });
    return status;
}

}  // namespace

int batch_main(int argc, char** argv) {
    reset_signals();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    JobsCeiling ceiling = jobs_ceiling(run_limits());
    Parsed parsed = parse_options(args, processors(), ceiling.jobs);
    if (!parsed.go_on) {
        if (!parsed.out.empty()) {
            write_out(parsed.out);
        }
        if (!parsed.err.empty()) {
            write_err(parsed.err);
        }
        return parsed.status;
    }
    std::string cut = jobs_cut_message(parsed.options.asked_jobs, ceiling);
    if (!cut.empty()) {
        write_err(cut);
    }
    return run_batch(parsed.options);
}

}  // namespace kb

#ifdef _WIN32
// The entry is wmain: the C runtime's start-up passes it the wide argument
// vector, split from the wide command line.
extern "C" int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int k = 0; k < argc; ++k) {
        args.push_back(kb::from_wide_argument(argv[k]));
    }
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(&arg[0]);
    }
    pointers.push_back(nullptr);
    return kb::batch_main(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
    return kb::batch_main(argc, argv);
}
#endif
