/*
 * Decodes one byte string into a record stream and I/O faults, runs the copy stage on it over the
 * fake descriptor I/O, and compares the outcome with the reference model's. The faults reach the
 * copy stage through the shared fake_io, which is replaced before each run and read after it. The
 * model gets the stream and the two fault offsets but no schedule, so short reads and writes must
 * not change the result.
 */
#include "differential.hpp"

#include <vector>

#include "fake_io.hpp"
#include "record_copy.hpp"
#include "record_model.hpp"

namespace {

std::string show(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The backslash is escaped too, so that a literal one cannot be mistaken for the start of
        // an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    if (s.size() > 64) {
        out += "...";
    }
    return out + " (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

std::string differential_check(const unsigned char* data, std::size_t size) {
    unsigned flags = size > 0 ? data[0] : 0;
    unsigned long long point = size > 2 ? (data[1] << 8 | data[2]) : 0;
    std::size_t pos = size > 3 ? 4 : size;
    std::size_t schedule_length = size > 3 ? (data[3] & 7u) : 0;
    std::vector<int> read_sizes;
    std::vector<int> write_sizes;
    for (std::size_t i = 0; i < schedule_length && pos < size; ++i, ++pos) {
        unsigned e = data[pos];
        // 0 to 199 give 1 to 200 bytes, 200 to 255 give 700 to 39200; no size is 0.
        read_sizes.push_back(e < 200 ? static_cast<int>(e) + 1 : static_cast<int>(e - 199) * 700);
        write_sizes.push_back(static_cast<int>(e % 7) + 1);
    }
    std::string stream(reinterpret_cast<const char*>(data) + pos, size - pos);

    // The extra 1 lets a fault fall at the stream's very end and keeps the modulus above 0 for an
    // empty stream.
    unsigned long long span = stream.size() + 1;
    // With span 1001, point 32768 scales to 500, while the modulo gives 736.
    long long at = static_cast<long long>((flags & 32) != 0 ? point * span >> 16 : point % span);

    FakeIo io;
    io.input = stream;
    if (flags & 1) {
        io.read_fail_offset = at;
    }
    if (flags & 2) {
        io.write_capacity = at;
    }
    if (flags & 4) {
        io.read_sizes = read_sizes;
    }
    if (flags & 8) {
        io.write_sizes = write_sizes;
    }
    io.all_or_nothing = (flags & 16) != 0;
    fake_io = io;
    int status = copy_stage(3, 4);
    ModelResult want = model_copy(stream, io.read_fail_offset, io.write_capacity);

    std::string why;
    if (status != want.status) {
        why += "status " + std::to_string(status) + ", model " + std::to_string(want.status) + "\n";
    }
    if (fake_io.console != want.console) {
        why += "console " + show(fake_io.console) + ", model " + show(want.console) + "\n";
    }
    if (fake_io.output != want.output) {
        why += "output " + show(fake_io.output) + ", model " + show(want.output) + "\n";
    }
    if (!why.empty()) {
        why = "input " + show(stream) + "\n" + why;
    }
    return why;
}
