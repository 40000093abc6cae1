#include "record_model.hpp"

#include <cstdio>

namespace {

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

std::string message(const char* text, long long offset) {
    char line[128];
    std::snprintf(line, sizeof line, "%s \xE0 %lld \n", text, offset);
    return line;
}

}  // namespace

ModelResult model_copy(const std::string& input, long long read_fail_offset, long long write_capacity) {
    Reader in{input, read_fail_offset};
    ModelResult r{"", "", 0};
    for (;;) {
        std::size_t start = in.pos;
        bool failed = false;
        std::size_t got = in.read(2, &failed);
        if (got < 2) {
            if (failed) {
                r.console = message("Erreur de lecture", static_cast<long long>(in.pos));
                r.status = -5;
            } else if (got == 1) {
                r.console = message("Erreur de syntaxe", static_cast<long long>(in.pos));
                r.status = -3;
            }
            return r;
        }
        std::size_t length =
            static_cast<unsigned char>(input[start]) * 256u + static_cast<unsigned char>(input[start + 1]);
        if (length > 4096) {
            r.console = message("Erreur de d\xE9passement", static_cast<long long>(in.pos));
            r.status = -4;
            return r;
        }
        if (length == 0) {
            continue;
        }
        if (in.read(length, &failed) != length) {
            r.console = message("Erreur d'article tronqu\xE9", static_cast<long long>(in.pos));
            r.status = -4;
            return r;
        }
        std::string data = input.substr(start + 2, length);
        if (write_capacity >= 0 &&
            static_cast<long long>(r.output.size()) + static_cast<long long>(length) > write_capacity) {
            // A literal ends after \xE9, where "c" would extend the escape.
            // clang-format off
            r.console = message("Erreur d'\xE9" "criture", static_cast<long long>(start));
            // clang-format on
            r.status = -5;
            return r;
        }
        r.output += data;
    }
}
