#include "log_reading.hpp"

namespace kb {

const char RESULT_PREFIX[] = "R\xE9sultat KORVANDEL  ";

namespace {

constexpr std::size_t RESULT_PREFIX_LENGTH = sizeof "R\xE9sultat KORVANDEL  " - 1;

void drop_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
}

// The result line, from at to the end of the text.
void take_result(LogReading& reading, const std::string& text, std::size_t at) {
    std::string line = text.substr(at);
    reading.has_result = line.back() == '\n';
    if (reading.has_result) {
        line.pop_back();
    }
    drop_line_end(line);
    std::size_t eq = line.rfind(" = ");
    reading.result_status = eq == std::string::npos ? "" : line.substr(eq + 3);
    reading.result_line = line;
}

}  // namespace

LogReading read_log_text(const std::string& text) {
    LogReading reading;
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        if (number >= 2 && text.compare(at, RESULT_PREFIX_LENGTH, RESULT_PREFIX) == 0) {
            take_result(reading, text, at);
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

RunVerdict classify_run(const RunEnd& end, const std::string& log, bool stopping) {
    RunVerdict verdict;
    if (!end.exited) {
        verdict.state = stopping ? INTERRUPTED : FAILED;
        verdict.detail = stopping ? std::string("stopped") : "korvandel ended by signal " + std::to_string(end.signal);
        return verdict;
    }
    LogReading reading = read_log_text(log);
    if (end.status == 0 && reading.has_result && reading.result_status == "0") {
        verdict.state = CONVERTED;
        return verdict;
    }
    // Cut short while the batch stops: a Ctrl-C that reached korvandel too,
    // or a run the batch stopped, whatever status it left.
    if (stopping && !reading.has_result) {
        verdict.state = INTERRUPTED;
        verdict.detail = "stopped";
        return verdict;
    }
    verdict.detail = !reading.error_line.empty()    ? console_text(reading.error_line)
                     : !reading.result_line.empty() ? console_text(reading.result_line)
                     : log.empty()                  ? std::string("(empty log)")
                                                    : std::string("(log without result line)");
    if (end.status == 0) {
        verdict.detail = "log incomplete: " + verdict.detail;
    }
    verdict.has_status = true;
    verdict.status = end.status;
    return verdict;
}

}  // namespace kb
