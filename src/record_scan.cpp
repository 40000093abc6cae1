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

// Records shorter than CHUNKED_LIMIT are copied with a copy longer than
// themselves, which costs less than a copy of the exact length; from there on,
// up to the direct records, the copy of the exact length costs less. Inside a
// run of records of one length, each is copied CHUNK bytes at a time,
// CHUNK * ceil(l / CHUNK) bytes for a length l: the loop leaves at the same
// point every time. A record whose length differs from the one before it would
// leave that loop at a point that the processor cannot foresee when lengths
// vary from record to record; where one load and one store move CHUNK bytes,
// such a record is copied instead with one copy of FIXED_COPY bytes, whatever
// its length. Where they do not (x86 without SSE2: 32-bit Linux and Windows),
// that copy costs more than the mispredicted loop, and every short record is
// copied in chunks. Every copy reads and writes at most SLACK bytes past the
// record's end: it is made only where SLACK bytes were read beyond the record.
constexpr std::size_t CHUNK = 16;
constexpr std::size_t CHUNKED_LIMIT = DIRECT_RECORD < 256 ? DIRECT_RECORD : 256;
#ifndef KORVANDEL_FIXED_COPY
#if defined(__SSE2__)
#define KORVANDEL_FIXED_COPY 256
#else
#define KORVANDEL_FIXED_COPY 0
#endif
#endif
constexpr std::size_t FIXED_COPY = KORVANDEL_FIXED_COPY;  // 0: none
constexpr std::size_t SLACK = FIXED_COPY > 0 ? FIXED_COPY - 1 : CHUNK - 1;

constexpr bool slack_covers_every_short_copy() {
    for (std::size_t length = 1; length < CHUNKED_LIMIT; ++length) {
        if ((length + CHUNK - 1) / CHUNK * CHUNK - length > SLACK) {
            return false;
        }
        if (FIXED_COPY > 0 && (FIXED_COPY < length || FIXED_COPY - length > SLACK)) {
            return false;
        }
    }
    return true;
}
static_assert(slack_covers_every_short_copy(),
              "every short record is copied whole, and no copy reaches past the slack");
static_assert(FIXED_COPY % CHUNK == 0, "the fixed copy is made of whole chunks");
static_assert(SLACK >= 2, "the length field after a short record lies within what was read");

// Copies the record of `length` bytes at in[pos], shorter than CHUNKED_LIMIT
// and with SLACK bytes read beyond it, to out[*copied], and so on with each
// record after it that is as short and has SLACK bytes read beyond it too.
// out has room for the copies, as *copied <= pos. Returns the position past
// the last record copied; *copied grows by their data.
//
// Records of one length come in runs. While the next record has the length of
// this one, its place is known before its length field is read: the position
// advances by a constant, and the length loads only confirm it, off the loop's
// critical path. A record of another length is taken in the same loop, from
// the length already loaded, with the copy that does not depend on it.
std::size_t copy_short_records(const unsigned char* in, std::size_t have, std::size_t pos, std::size_t length,
                               unsigned char* out, std::size_t* copied) {
    unsigned char* to = out + *copied;
    for (;;) {
        const unsigned char* from = in + pos + 2;
        for (std::size_t i = 0; i < (FIXED_COPY > 0 ? FIXED_COPY : length); i += CHUNK) {
            std::memcpy(to + i, from + i, CHUNK);
        }
        to += length;
        pos += 2 + length;
        // The successor's length field lies within the slack.
        std::size_t next_length = record_length(in + pos);
        std::size_t last = have - (2 + length + SLACK);  // the last position for this length
        if (next_length == length && pos <= last) {
            do {
                from = in + pos + 2;
                for (std::size_t i = 0; i < length; i += CHUNK) {
                    std::memcpy(to + i, from + i, CHUNK);
                }
                to += length;
                pos += 2 + length;
                next_length = record_length(in + pos);
            } while (next_length == length && pos <= last);
        }
        if (next_length == 0 || next_length >= CHUNKED_LIMIT || pos + 2 + next_length + SLACK > have) {
            break;
        }
        length = next_length;
    }
    *copied = static_cast<std::size_t>(to - out);
    return pos;
}

}  // namespace

std::size_t scan_records(const unsigned char* in, std::size_t have, unsigned char* out, PlatformPart* parts,
                         int max_parts, ScanResult* result) {
    std::size_t pos = 0;
    std::size_t copied = 0;  // bytes in out; never more than pos
    std::size_t direct = 0;  // bytes in the parts that point into in
    int count = 0;
    int run = -1;               // the open part of out that short records go to
    std::size_t run_start = 0;  // where it starts in out
    result->stop = SCAN_NEEDS_INPUT;
    while (have - pos >= 2) {
        std::size_t length = record_length(in + pos);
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
        if (length >= DIRECT_RECORD) {
            if (count == max_parts) {
                result->stop = SCAN_BATCH_FULL;
                break;
            }
            if (run >= 0) {
                parts[run].length = copied - run_start;
                run = -1;
            }
            parts[count].data = in + pos + 2;
            parts[count].length = length;
            ++count;
            direct += length;
            pos += 2 + length;
            continue;
        }

        // A short record, copied to the run of out that is open.
        if (run < 0) {
            if (count == max_parts) {
                result->stop = SCAN_BATCH_FULL;
                break;
            }
            run = count++;
            run_start = copied;
            parts[run].data = out + copied;
        }
        if (length >= CHUNKED_LIMIT || pos + 2 + length + SLACK > have) {
            // Too long to gain from a longer copy, or among the last bytes read:
            // copied at its exact length.
            std::memcpy(out + copied, in + pos + 2, length);
            copied += length;
            pos += 2 + length;
            continue;
        }
        pos = copy_short_records(in, have, pos, length, out, &copied);
    }
    if (run >= 0) {
        parts[run].length = copied - run_start;
    }
    result->parts = count;
    result->data = copied + direct;
    return pos;
}
