/*
 * Works out what a record copy should leave behind, by walking the input one record at a time. The
 * reader only moves a position and counts the bytes available; the parser takes the bytes
 * themselves from the input at the record's start. A fault ends the run with its status and
 * console line. Data reaches the output only once the whole record was read and fits, so nothing
 * ever has to be cut back.
 */
#include "record_model.hpp"

#include <cstdio>
#include <utility>

namespace {

// The accented letters, here and in the callers' texts, are single bytes given as octal escapes.
std::string line(const char* text, long long offset) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%s \340 %lld \n", text, offset);
    return buffer;
}

struct Reader {
    const std::string& input;
    long long fail_at;
    std::size_t pos = 0;

    // Reads up to n bytes the way a file gives them: all that is there, until
    // the end or the failing position. Returns the count; *failed tells a
    // failure from the end of the input.
    std::size_t read(std::size_t n, bool* failed) {
        std::size_t got = 0;
        *failed = false;
        while (got < n) {
            std::size_t end = input.size();
            if (fail_at >= 0 && static_cast<std::size_t>(fail_at) < end) {
                end = static_cast<std::size_t>(fail_at);
            }
            // A failing position equal to the input's size still counts as a failure, not as the
            // end; one beyond the size is never reached.
            if (pos == end) {
                *failed = fail_at >= 0 && static_cast<long long>(pos) == fail_at;
                break;
            }
            std::size_t k = n - got < end - pos ? n - got : end - pos;
            pos += k;
            got += k;
        }
        return got;
    }
};

// Ends the run at a fault, with its error line.
void stop(ModelResult& r, ModelStop why, int status, std::string console) {
    r.stop = why;
    r.status = status;
    r.console = std::move(console);
}

// Reads one record at a time until the end or a fault.
void run(const std::string& input, Reader& in, long long write_capacity, ModelResult& r) {
    for (;;) {
        std::size_t start = in.pos;
        r.record_at = start;
        bool failed = false;
        std::size_t got = in.read(2, &failed);
        if (got < 2) {
            if (failed) {
                return stop(r, ModelStop::read_failed, -5, read_failed(static_cast<long long>(in.pos)));
            }
            if (got == 1) {
                return stop(r, ModelStop::length_cut, -3, syntax_error(static_cast<long long>(in.pos)));
            }
            return;
        }
        // The casts keep bytes from 0x80 up from turning negative; bytes 1 and 2 give 258.
        std::size_t length =
            static_cast<unsigned char>(input[start]) * 256u + static_cast<unsigned char>(input[start + 1]);
        if (length > 4096) {
            return stop(r, ModelStop::oversized, -4, oversized(static_cast<long long>(in.pos)));
        }
        if (length == 0) {
            continue;
        }
        // The failed flag is not looked at here: a failed read inside the data and an early end
        // give the same result.
        if (in.read(length, &failed) != length) {
            return stop(r, ModelStop::data_cut, -4, truncated(static_cast<long long>(in.pos)));
        }
        // With capacity 10 and records of 4, 6 and 2 bytes, the first two fill it exactly and the
        // third stops the run, naming its start, 14.
        if (write_capacity >= 0 &&
            static_cast<long long>(r.output.size()) + static_cast<long long>(length) > write_capacity) {
            return stop(r, ModelStop::write_failed, -5, write_failed(static_cast<long long>(start)));
        }
        r.output.append(input, start + 2, length);
    }
}

}  // namespace

std::string syntax_error(long long offset) {
    return line("Erreur de syntaxe", offset);
}
std::string oversized(long long offset) {
    return line("Erreur de d\351passement", offset);
}
std::string truncated(long long offset) {
    return line("Erreur d'article tronqu\351", offset);
}
std::string read_failed(long long offset) {
    return line("Erreur de lecture", offset);
}
std::string write_failed(long long offset) {
    return line("Erreur d'\351criture", offset);
}

ModelResult model_copy(const std::string& input, long long read_fail_offset, long long write_capacity) {
    Reader in{input, read_fail_offset};
    // The status and stop reason set here stand when the input ends at a record boundary.
    ModelResult r{"", "", 0, ModelStop::end, 0};
    run(input, in, write_capacity, r);
    return r;
}
