// The copy stage: reads the input in large blocks into one fixed buffer, copies
// the data of each batch of complete records next to it and writes the batch
// with one write. The results are those of reading one record at a time: the
// same output bytes, the same message and offset, the same run status, and on
// any fault the output holds exactly the data of the complete records that
// precede the faulty one.
#include "record_copy.hpp"

#include <cstring>

#include "platform.hpp"

namespace {

// The input area holds the bytes read and not yet consumed: at most one
// incomplete record (2 + 4095 bytes) carried over, then a fresh block. The
// output area receives the data of the complete records found in it; a
// batch's data is never larger than the input it came from. Test builds may
// choose a small input area to bring block boundaries close together.
#ifndef KORVANDEL_INPUT_AREA
#define KORVANDEL_INPUT_AREA (256 * 1024)
#endif
constexpr int INPUT_AREA = KORVANDEL_INPUT_AREA;
constexpr int OUTPUT_AREA = INPUT_AREA;
static_assert(INPUT_AREA >= 2 * (2 + MAX_RECORD_LENGTH), "a whole record and a fresh block must fit");

unsigned char buffer[INPUT_AREA + OUTPUT_AREA];

unsigned record_length(const unsigned char* field) {
    return (static_cast<unsigned>(field[0]) << 8) | field[1];
}

// Writes length bytes, finishing short writes. Returns how many were written:
// fewer than length only when a write failed or made no progress.
std::size_t write_all(int fd, const unsigned char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        int n = platform_write(fd, data + done, static_cast<int>(length - done));
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Input offset of the first record of a batch that was not fully written, when
// only `written` of its data bytes reached the output. The batch's records
// start at in[0], which lies at in_offset in the input.
long long first_unwritten_record(const unsigned char* in, long long in_offset, std::size_t written) {
    std::size_t pos = 0;
    std::size_t data = 0;
    for (;;) {
        std::size_t length = record_length(in + pos);
        if (length > 0 && data + length > written) {
            return in_offset + static_cast<long long>(pos);
        }
        data += length;
        pos += 2 + length;
    }
}

}  // namespace

std::size_t scan_records(const unsigned char* in, std::size_t have, unsigned char* out,
                         std::size_t* out_length, int* oversized) {
    std::size_t pos = 0;
    std::size_t copied = 0;
    *oversized = 0;
    while (have - pos >= 2) {
        std::size_t length = record_length(in + pos);
        if (length > MAX_RECORD_LENGTH) {
            *oversized = 1;
            break;
        }
        if (have - pos - 2 < length) {
            break;
        }
        std::memcpy(out + copied, in + pos + 2, length);
        copied += length;
        pos += 2 + length;
    }
    *out_length = copied;
    return pos;
}

int copy_stage(int input_fd, int output_fd) {
    unsigned char* const in = buffer;
    unsigned char* const out = buffer + INPUT_AREA;
    long long in_offset = 0;  // input offset of in[0]
    std::size_t have = 0;     // bytes read and not yet consumed, from in[0]

    for (;;) {
        int n = platform_read(input_fd, in + have, INPUT_AREA - static_cast<int>(have));
        if (n <= 0) {
            // End of input (0) or a failed read (-1), with `have` bytes left
            // over that do not make a complete record.
            long long offset = in_offset + static_cast<long long>(have);
            if (have >= 2) {
                platform_print_offset(MSG_TRUNCATED, offset);
                return RUN_STATUS_RECORD;
            }
            if (n < 0) {
                platform_print_offset(MSG_READ_FAILED, offset);
                return RUN_STATUS_IO;
            }
            if (have == 1) {
                platform_print_offset(MSG_SYNTAX, offset);
                return RUN_STATUS_SYNTAX;
            }
            return RUN_STATUS_OK;
        }
        have += static_cast<std::size_t>(n);

        std::size_t data = 0;
        int oversized = 0;
        std::size_t used = scan_records(in, have, out, &data, &oversized);
        std::size_t written = write_all(output_fd, out, data);
        if (written < data) {
            platform_print_offset(MSG_WRITE_FAILED, first_unwritten_record(in, in_offset, written));
            return RUN_STATUS_IO;
        }
        if (oversized) {
            // The offset just past the length field, where the record's data begins.
            platform_print_offset(MSG_OVERSIZED, in_offset + static_cast<long long>(used) + 2);
            return RUN_STATUS_RECORD;
        }
        std::memmove(in, in + used, have - used);
        in_offset += static_cast<long long>(used);
        have -= used;
    }
}
