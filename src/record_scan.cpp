// The record scan: from the bytes read, the batch of complete records to
// write, long records pointed at where they were read and runs of shorter
// ones copied together into the output area.
#include "record_scan.hpp"

#include <cstdint>
#include <cstring>

#include "platform.hpp"

namespace {

// Records at least this long are written straight from the input area, where
// gathered writes exist; shorter ones cost less to copy than a part of their own.
#ifndef KORVANDEL_DIRECT_RECORD
#define KORVANDEL_DIRECT_RECORD 1024
#endif
constexpr std::size_t DIRECT_RECORD = PLATFORM_GATHERED_WRITES ? KORVANDEL_DIRECT_RECORD : MAX_RECORD_LENGTH + 1;

}  // namespace

std::size_t scan_records(const unsigned char* in, std::size_t have, unsigned char* out, PlatformPart* parts,
                         int max_parts, ScanResult* result) {
    std::size_t pos = 0;
    std::size_t copied = 0;  // bytes in out
    std::size_t direct = 0;  // bytes in the parts that point into in
    int count = 0;
    int run = -1;               // the open part of out that short records go to
    std::size_t run_start = 0;  // where it starts in out
    result->stop = SCAN_NEEDS_INPUT;
    while (have - pos >= 2) {
        std::size_t length = record_length(in + pos);
        const unsigned char* record = in + pos + 2;
        if (length != 0 && length < DIRECT_RECORD && run >= 0 && pos + 2 + length + 16 <= have) {
            // The common case first: a short record, with a run open and 16
            // bytes read beyond it. It is copied 16 bytes at a time, past its
            // end by up to 15 bytes on both sides, which costs less than a copy
            // of the exact length; out has room, as it receives less than in
            // holds.
            //
            // Records of one length come in runs. While the next record has
            // the length of this one, its place is known before its length
            // field is read: the position advances by a constant, and the
            // length loads only confirm it, off the loop's critical path.
            // A record of another length that passes the same test is taken
            // here too, from the length already loaded.
            std::size_t last = have - (2 + length + 16);  // the last position for this length
            unsigned char* to = out + copied;
            for (;;) {
                const unsigned char* from = in + pos + 2;
                for (std::size_t i = 0; i < length; i += 16) {
                    std::memcpy(to + i, from + i, 16);
                }
                to += length;
                pos += 2 + length;
                // 16 bytes were read beyond the record: its successor's
                // length field is there.
                std::size_t next = record_length(in + pos);
                if (next == length && pos <= last) {
                    continue;
                }
                if (next == 0 || next >= DIRECT_RECORD || pos + 2 + next + 16 > have) {
                    break;
                }
                length = next;
                last = have - (2 + length + 16);
            }
            copied = static_cast<std::size_t>(to - out);
            continue;
        }
        if (length == 0) {
            // Runs of empty records, as a file of zeros holds them: eight
            // zero bytes at a record boundary are four empty records.
            pos += 2;
            std::uint64_t word;
            while (have - pos >= 8 && (std::memcpy(&word, in + pos, 8), word == 0)) {
                pos += 8;
            }
            continue;
        }
        if (length > MAX_RECORD_LENGTH) {
            result->stop = SCAN_OVERSIZED;
            break;
        }
        if (have - pos - 2 < length) {
            break;
        }
        if (length < DIRECT_RECORD) {
            if (run < 0) {
                if (count == max_parts) {
                    result->stop = SCAN_BATCH_FULL;
                    break;
                }
                run = count++;
                run_start = copied;
                parts[run].data = out + copied;
            }
            std::memcpy(out + copied, record, length);
            copied += length;
        } else {
            if (count == max_parts) {
                result->stop = SCAN_BATCH_FULL;
                break;
            }
            if (run >= 0) {
                parts[run].length = copied - run_start;
                run = -1;
            }
            parts[count].data = record;
            parts[count].length = length;
            ++count;
            direct += length;
        }
        pos += 2 + length;
    }
    if (run >= 0) {
        parts[run].length = copied - run_start;
    }
    result->parts = count;
    result->data = copied + direct;
    return pos;
}
