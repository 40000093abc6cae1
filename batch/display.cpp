#include "display.hpp"

#include <cmath>
#include <cstdio>

#include "batch_platform.hpp"
#include "report.hpp"

namespace kb {

std::string format_seconds(double seconds) {
    long s = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

const char NOT_STARTED[] = "not started";

std::string progress_line(const ProgressCounts& counts, double elapsed, bool final) {
    double rate = elapsed > 0 ? static_cast<double>(counts.done) / elapsed : 0;
    std::string left =
        rate > 0 ? format_seconds(static_cast<double>(counts.total - counts.done) / rate) : std::string("-");
    std::string stopped = counts.stopped > 0 ? ", " + std::to_string(counts.stopped) + " stopped" : std::string();
    char line[200];
    std::snprintf(line, sizeof line, "\r%zu/%zu done, %zu failed%s, %.0f files/s, %s left%-8s", counts.done,
                  counts.total, counts.failed, stopped.c_str(), rate, left.c_str(), "");
    return final ? std::string(line) + "\n" : std::string(line);
}

void show_progress(Progress& progress, const ProgressCounts& counts, bool final) {
    if (!progress.shown) {
        return;
    }
    double now = now_seconds();
    if (!final && now - progress.last < 0.25) {
        return;
    }
    progress.last = now;
    write_err(progress_line(counts, now - progress.start, final));
}

namespace {

std::string counts_text(const Tree& tree) {
    std::size_t counts[6] = {};
    for (std::uint8_t s : tree.states) {
        ++counts[s];
    }
    return "converted: " + std::to_string(counts[CONVERTED] + counts[DONE_BEFORE]) + "\n" +
           "failed: " + std::to_string(counts[FAILED]) + "\n" + "not run: " + std::to_string(counts[NOT_RUN]) + "\n" +
           "interrupted: " + std::to_string(counts[INTERRUPTED] + counts[PENDING]) + "\n";
}

void append_listed(std::string& text, const char* label, const Tree& tree, std::size_t i) {
    text += label;
    text += ": ";
    append_escaped(text, shown_path(tree, i));
    std::string st = status_text(tree, i);
    if (st != "-") {
        text += " (" + st + ")";
    }
    text += ": ";
    append_escaped(text, detail_text(tree, i));
    text += "\n";
}

}  // namespace

void write_summary(const Tree& tree, const std::string& report_error, int status,
                   const std::function<void(const std::string&)>& sink) {
    std::string text = counts_text(tree);
    const State listed[] = {FAILED, NOT_RUN, INTERRUPTED};
    const char* const labels[] = {"failed", "not run", "interrupted"};
    std::size_t not_started = 0;
    for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
            if (tree.states[i] != listed[k]) {
                continue;
            }
            if (listed[k] == INTERRUPTED && detail_text(tree, i) == NOT_STARTED) {
                ++not_started;
                continue;
            }
            append_listed(text, labels[k], tree, i);
            if (text.size() >= 65536) {
                sink(text);
                text.clear();
            }
        }
    }
    if (not_started > 0) {
        text += "interrupted: " + std::to_string(not_started) + " " + NOT_STARTED + "\n";
    }
    if (!report_error.empty()) {
        text += "report: " + report_error + "\n";
    }
    text += "batch status: " + std::to_string(status) + "\n";
    sink(text);
}

}  // namespace kb
