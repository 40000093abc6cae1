/*
 * Serves reads from one string and lands writes in another, each at its own moving position, all
 * held in the one global state that a test sets before a run and inspects after it. Each read or
 * write first takes its number from a counter, and that number picks both the failures and the
 * size limits. A cut-back moves the write position, so later writes continue from there.
 */
#include "fake_io.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform.hpp"

FakeIo fake_io;

int platform_read(int, unsigned char* buffer, int n) {
    FakeIo& f = fake_io;
    int call = f.reads++;
    if (call == f.read_fail_call) {
        return -1;
    }
    std::size_t limit = f.input.size();
    // Bytes before the failing offset are delivered first: with offset 5, a read of 10 from the
    // start returns 5, and the next call fails.
    if (f.read_fail_offset >= 0) {
        if (static_cast<long long>(f.read_pos) == f.read_fail_offset) {
            return -1;
        }
        limit = std::min(limit, static_cast<std::size_t>(f.read_fail_offset));
    }
    std::size_t k = std::min(static_cast<std::size_t>(n), limit - f.read_pos);
    if (!f.read_sizes.empty()) {
        k = std::min(k, static_cast<std::size_t>(f.read_sizes[call % f.read_sizes.size()]));
    }
    std::memcpy(buffer, f.input.data() + f.read_pos, k);
    f.read_pos += k;
    return static_cast<int>(k);
}

int platform_write_parts(int, const PlatformPart* parts, int count) {
    FakeIo& f = fake_io;
    int call = f.writes++;
    // Failed calls are counted too, so with call 1 and count 1 a retry, being call 2, goes
    // through.
    if (f.write_fail_call >= 0 && call >= f.write_fail_call &&
        (f.write_fail_count < 0 || call < f.write_fail_call + f.write_fail_count)) {
        return -1;
    }
    std::size_t k = 0;
    for (int i = 0; i < count; ++i) {
        k += parts[i].length;
    }
    if (!f.write_sizes.empty()) {
        k = std::min(k, static_cast<std::size_t>(f.write_sizes[call % f.write_sizes.size()]));
    }
    if (f.write_capacity >= 0) {
        std::size_t capacity = static_cast<std::size_t>(f.write_capacity);
        // With 10 bytes of capacity, a write of 12 at position 0 takes 10, or fails whole under
        // all_or_nothing.
        if (f.output_pos >= capacity || (f.all_or_nothing && f.output_pos + k > capacity)) {
            return -1;
        }
        k = std::min(k, capacity - f.output_pos);
    }
    // The string must grow first: replace throws when its position is past the end, and here it
    // overwrites without changing the size.
    if (f.output.size() < f.output_pos + k) {
        f.output.resize(f.output_pos + k);
    }
    std::size_t left = k;
    for (int i = 0; i < count && left > 0; ++i) {
        std::size_t take = std::min(left, parts[i].length);
        f.output.replace(f.output_pos, take, reinterpret_cast<const char*>(parts[i].data), take);
        f.output_pos += take;
        left -= take;
    }
    return static_cast<int>(k);
}

void platform_print(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fake_io.console.append(line, static_cast<std::size_t>(n));
}

int platform_cut_back(int, long long length) {
    if (!fake_io.regular) {
        return PLATFORM_CUT_NOT_FILE;
    }
    if (fake_io.cut_fails) {
        return PLATFORM_CUT_FAILED;
    }
    // As a file is cut back: shortened when it is longer, and the position set
    // there, also past the end.
    std::size_t at = static_cast<std::size_t>(length);
    if (fake_io.output.size() > at) {
        fake_io.output.resize(at);
    }
    fake_io.output_pos = at;
    return PLATFORM_CUT_FILE;
}

bool platform_flush(int) {
    return !fake_io.flush_fails;
}
