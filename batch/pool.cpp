#include "pool.hpp"

#include "log_reading.hpp"
#include "names.hpp"
#include "options.hpp"

namespace kb {

namespace {

// An input that is not run after all, or could not be started: done.
void settle(Pool& pool, std::size_t i, State state, const std::string& reason) {
    set_outcome(pool.tree, i, state, false, 0, reason);
    report(pool.report, pool.tree, i);
    ++pool.done;
    ++pool.failed;
}

// The input's log opened in its output folder, then its run started; its
// outcome when either cannot be done.
void start_in(Pool& pool, std::size_t i, const OutFolder& folder, const std::string& rel,
              const std::string& input_native) {
    const BatchPaths& paths = pool.paths;
    std::string stem = output_stem(rel);
    std::string log_name = output_stem(pool.tree.names.get(pool.tree.inputs[i].name)) + ".log";
    Run run;
    run.input = static_cast<std::uint32_t>(i);
    std::string reason;
    switch (open_log(folder, log_name, input_native, pool.tree.input_ids, run.log, reason)) {
    case LOG_IS_INPUT: settle(pool, i, NOT_RUN, "output is the input: " + log_name); return;
    case LOG_IS_OTHER_INPUT: settle(pool, i, NOT_RUN, "output is another input: " + log_name); return;
    case LOG_IS_LINK: settle(pool, i, NOT_RUN, "output is a link: " + log_name); return;
    case LOG_FAILED: settle(pool, i, FAILED, "log could not be made: " + reason); return;
    default: break;
    }
    if (!start_run(paths.tool, tool_arg(paths.src_base, paths.src_native, rel),
                   tool_arg(paths.dst_base, paths.dst_native, stem + ".dat"), run, reason)) {
        settle(pool, i, FAILED, reason);
        return;
    }
    pool.runs.push_back(run);
}

// The input checked again, as it may have changed since the walk: a regular
// file (a FIFO would keep korvandel waiting), its output folder no link. A
// path too long to be opened by name is run all the same: korvandel cannot
// open it either, and its log says so.
void start_input(Pool& pool, std::size_t i) {
    std::string rel = rel_path(pool.tree, i);
    std::string input_native = pool.paths.src_native + SEP + rel;
    if (path_fits(input_native) && !is_regular_file(input_native)) {
        settle(pool, i, NOT_RUN, "not a regular file");
        return;
    }
    OutFolder folder;
    State state = FAILED;
    std::string reason;
    if (!output_folder(pool.paths.dst_folder, pool.tree, pool.tree.inputs[i].folder, folder, state, reason)) {
        settle(pool, i, state, reason);
        return;
    }
    start_in(pool, i, folder, rel, input_native);
    close_folder(folder);
}

// Starts runs up to jobs, unless the batch is stopping.
void start_runs(Pool& pool) {
    const std::size_t count = pool.tree.inputs.size();
    while (!pool.stopping && pool.runs.size() < pool.jobs && pool.next < count) {
        std::size_t i = pool.next++;
        if (pool.tree.states[i] == PENDING) {
            start_input(pool, i);
        }
    }
}

// Records and reports the run at place k of the runs, which ended.
void finish_run(Pool& pool, std::size_t k, const RunEnd& end) {
    Run run = pool.runs[k];
    pool.runs.erase(pool.runs.begin() + static_cast<std::ptrdiff_t>(k));
    read_log(run, pool.log, 16384, 8192);
    RunVerdict verdict = classify_run(end, pool.log, interrupts() > 0);
    if (verdict.state == CONVERTED) {
        pool.tree.states[run.input] = CONVERTED;
    } else {
        set_outcome(pool.tree, run.input, verdict.state, verdict.has_status, verdict.status, verdict.detail);
        ++pool.failed;
    }
    report(pool.report, pool.tree, run.input);
    ++pool.done;
    show_progress(pool.progress, pool.done, pool.total, pool.failed, false);
}

// A signal came while the runs went on: no new run, and from the second one
// the runs are stopped.
void on_interrupt(Pool& pool) {
    if (interrupts() >= 2) {
        for (const Run& run : pool.runs) {
            stop_run(run);
        }
    }
    pool.stopping = true;
}

void mark_not_started(Pool& pool) {
    for (std::size_t i = 0; i < pool.tree.inputs.size(); ++i) {
        if (pool.tree.states[i] == PENDING) {
            set_outcome(pool.tree, i, INTERRUPTED, false, 0, "not started");
            report(pool.report, pool.tree, i);
        }
    }
}

}  // namespace

bool run_pool(Pool& pool) {
    pool.runs.reserve(pool.jobs);
    for (;;) {
        if (interrupts() > 0) {
            pool.stopping = true;
        }
        start_runs(pool);
        if (pool.runs.empty()) {
            break;
        }
        RunEnd end;
        int k = wait_run(pool.runs, end);
        if (k < 0) {
            on_interrupt(pool);
        } else {
            finish_run(pool, static_cast<std::size_t>(k), end);
        }
    }
    bool interrupted = pool.stopping || interrupts() > 0;
    mark_not_started(pool);
    show_progress(pool.progress, pool.done, pool.total, pool.failed, true);
    return interrupted;
}

int batch_status(const Tree& tree, bool walk_failed, bool report_failed, bool interrupted) {
    if (interrupted) {
        return EXIT_INTERRUPTED;
    }
    int status = walk_failed || report_failed ? EXIT_SOME_NOT_CONVERTED : EXIT_ALL_CONVERTED;
    for (std::uint8_t s : tree.states) {
        if (s != CONVERTED && s != DONE_BEFORE) {
            status = EXIT_SOME_NOT_CONVERTED;
        }
    }
    return status;
}

}  // namespace kb
