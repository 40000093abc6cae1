#include "pool.hpp"

#include <algorithm>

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
// outcome when either cannot be done. False when the start must wait for a
// run to end, for want of a process or a descriptor.
bool start_in(Pool& pool, std::size_t i, const OutFolder& folder, const std::string& rel,
              const std::string& input_native) {
    const BatchPaths& paths = pool.paths;
    std::string stem = output_stem(rel);
    std::string log_name = output_stem(pool.tree.names.get(pool.tree.inputs[i].name)) + ".log";
    Run run;
    run.input = static_cast<std::uint32_t>(i);
    std::string reason;
    switch (open_log(folder, log_name, input_native, pool.tree.input_ids, run.log, reason)) {
    case LOG_IS_INPUT: settle(pool, i, NOT_RUN, "output is the input: " + log_name); return true;
    case LOG_IS_OTHER_INPUT: settle(pool, i, NOT_RUN, "output is another input: " + log_name); return true;
    case LOG_IS_LINK: settle(pool, i, NOT_RUN, "output is a link: " + log_name); return true;
    case LOG_BUSY:
        if (!pool.runs.empty()) {
            return false;
        }
        settle(pool, i, FAILED, "log could not be made: " + reason);
        return true;
    case LOG_FAILED: settle(pool, i, FAILED, "log could not be made: " + reason); return true;
    default: break;
    }
    if (!start_run(paths.tool, tool_arg(paths.src_base, paths.src_native, rel),
                   tool_arg(paths.dst_base, paths.dst_native, stem + ".dat"), run, reason)) {
        if (run.busy && !pool.runs.empty()) {
            return false;
        }
        settle(pool, i, FAILED, reason);
        return true;
    }
    pool.runs.push_back(run);
    return true;
}

// The input checked again, as it may have changed since the walk: a regular
// file (a FIFO would keep korvandel waiting), its output folder no link. A
// path too long to be opened by name is run all the same: korvandel cannot
// open it either, and its log says so. False when the start must wait for a
// run to end.
bool start_input(Pool& pool, std::size_t i) {
    std::string rel = rel_path(pool.tree, i);
    std::string input_native = pool.paths.src_native + SEP + rel;
    if (path_fits(input_native) && !is_regular_file(input_native)) {
        settle(pool, i, NOT_RUN, "not a regular file");
        return true;
    }
    OutFolder folder;
    State state = FAILED;
    std::string reason;
    if (!output_folder(pool.paths.dst_folder, pool.tree, pool.tree.inputs[i].folder, folder, state, reason)) {
        if (state == PENDING && !pool.runs.empty()) {
            return false;
        }
        settle(pool, i, state == PENDING ? FAILED : state, reason);
        return true;
    }
    bool started = start_in(pool, i, folder, rel, input_native);
    close_folder(folder);
    return started;
}

// Starts runs up to jobs, unless the batch is stopping or a start waits for
// a run to end.
void start_runs(Pool& pool) {
    const std::size_t count = pool.tree.inputs.size();
    while (!pool.stopping && !pool.blocked && pool.runs.size() < pool.jobs && pool.next < count) {
        std::size_t i = pool.next;
        if (pool.tree.states[i] == PENDING && !start_input(pool, i)) {
            pool.blocked = true;
        } else {
            ++pool.next;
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
        ++(verdict.state == INTERRUPTED ? pool.stopped : pool.failed);
    }
    report(pool.report, pool.tree, run.input);
    ++pool.done;
    pool.blocked = false;
    show_progress(pool.progress, ProgressCounts{pool.done, pool.total, pool.failed, pool.stopped}, false);
}

// The signals so far: from the first no new run starts; the second sends
// the runs SIGTERM, a third SIGKILL.
void escalate(Pool& pool) {
    int count = interrupts();
    if (count > 0) {
        pool.stopping = true;
    }
    int level = count >= 3 ? 3 : count;
    if (level < 2 || level <= pool.escalation) {
        return;
    }
    for (const Run& run : pool.runs) {
        if (level == 3) {
            kill_run(run);
        } else {
            stop_run(run);
        }
    }
    pool.escalation = level;
}

// The runs cannot be waited for any more (wait_run has ended those still
// running): each is interrupted "stopped", since what it did is unknown.
void abandon_runs(Pool& pool) {
    for (Run& run : pool.runs) {
        close_log(run);
        set_outcome(pool.tree, run.input, INTERRUPTED, false, 0, "stopped");
        report(pool.report, pool.tree, run.input);
        ++pool.done;
        ++pool.stopped;
    }
    pool.runs.clear();
    pool.stopping = true;
}

void mark_not_started(Pool& pool) {
    for (std::size_t i = 0; i < pool.tree.inputs.size(); ++i) {
        if (pool.tree.states[i] == PENDING) {
            set_outcome(pool.tree, i, INTERRUPTED, false, 0, NOT_STARTED);
            report(pool.report, pool.tree, i);
        }
    }
}

}  // namespace

bool run_pool(Pool& pool) {
    pool.runs.reserve(pool.jobs);
    for (;;) {
        escalate(pool);
        start_runs(pool);
        if (pool.runs.empty()) {
            break;
        }
        RunEnd end;
        int k = wait_run(pool.runs, end, pool.wait_error);
        if (k == WAIT_ERROR) {
            abandon_runs(pool);
        } else if (k != WAIT_SIGNAL) {
            finish_run(pool, static_cast<std::size_t>(k), end);
        }
    }
    bool interrupted = pool.stopping || interrupts() > 0;
    mark_not_started(pool);
    show_progress(pool.progress, ProgressCounts{pool.done, pool.total, pool.failed, pool.stopped}, true);
    return interrupted;
}

JobsCeiling jobs_ceiling(const RunLimits& limits) {
    JobsCeiling ceiling;
    ceiling.jobs = limits.cap;
    ceiling.why = "the most runs at a time";
    // The batch is one of the user's processes.
    if (limits.processes != 0 && limits.processes - 1 < ceiling.jobs) {
        ceiling.jobs = static_cast<unsigned>(limits.processes - 1);
        ceiling.why = "at most " + std::to_string(limits.processes) + " processes for the user (ulimit -u)";
    }
    if (limits.descriptors != 0 && limits.descriptors < ceiling.jobs + OWN_DESCRIPTORS) {
        ceiling.jobs =
            static_cast<unsigned>(limits.descriptors > OWN_DESCRIPTORS ? limits.descriptors - OWN_DESCRIPTORS : 0);
        ceiling.why = "at most " + std::to_string(limits.descriptors) + " open files (ulimit -n), " +
                      std::to_string(OWN_DESCRIPTORS) + " kept for the batch";
    }
    ceiling.jobs = std::max(ceiling.jobs, 1U);
    return ceiling;
}

std::string jobs_cut_message(unsigned asked, const JobsCeiling& ceiling) {
    if (asked <= ceiling.jobs) {
        return "";
    }
    return "korvandel-batch: -j " + std::to_string(asked) + " cut to " + std::to_string(ceiling.jobs) + ": " +
           ceiling.why + "\n";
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
