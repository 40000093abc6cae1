// The copy stage: reads the input in large blocks into one fixed buffer and
// writes each batch of complete records with one (gathered) write. Long
// records are written straight from where they were read; shorter ones are
// first copied together into the output area. With a regular file as the
// output, the results are those of reading one record at a time: the same
// output bytes, the same message and offset, the same run status, and on any
// fault the output holds exactly the data of the complete records that
// precede the faulty one. A pipe or device as the output keeps, after a
// failed write, what its reader took, which may end inside a record.
#include "record_copy.hpp"

#include <cassert>
#include <cstring>

#include "platform.hpp"
#include "record_scan.hpp"

// Console messages; each takes the input offset.
#define MSG_SYNTAX "Erreur de syntaxe \xE0 %lld \n"
#define MSG_OVERSIZED "Erreur de d\xE9passement \xE0 %lld \n"
#define MSG_TRUNCATED "Erreur d'article tronqu\xE9 \xE0 %lld \n"
#define MSG_READ_FAILED "Erreur de lecture \xE0 %lld \n"
// The octal escape \351 ends after its three digits, where the hexadecimal
// \xE9 would take the "c" that follows into it.
#define MSG_WRITE_FAILED "Erreur d'\351criture \xE0 %lld \n"

namespace {

// The size of a block read, and the most parts a batch has. Test builds may
// choose smaller sizes to bring block and batch boundaries close together.
#ifndef KORVANDEL_INPUT_AREA
#define KORVANDEL_INPUT_AREA (512 * 1024)
#endif
#ifndef KORVANDEL_BATCH_PARTS
#define KORVANDEL_BATCH_PARTS 256
#endif
constexpr int INPUT_AREA = KORVANDEL_INPUT_AREA;
constexpr int BATCH_PARTS = KORVANDEL_BATCH_PARTS;
static_assert(BATCH_PARTS >= 2, "a batch holds a run of short records and a long record at least");
// A batch goes out in one write request: it has no more parts than a request
// gathers, or, without gathered writes, its records are all copied into one.
static_assert(BATCH_PARTS <= PLATFORM_WRITE_PARTS || !PLATFORM_GATHERED_WRITES,
              "a batch has no more parts than one write request gathers");

constexpr std::size_t PAGE = 4096;
static_assert(INPUT_AREA % PAGE == 0 && INPUT_AREA >= 2 + MAX_RECORD_LENGTH,
              "whole pages, room for a whole record carried over and a fresh block");

// The one buffer: the input area, then the output area.
//
// The input area, one page larger than a block, holds the bytes read and not
// yet consumed: at most one incomplete record (2 + 4095 bytes) carried over,
// then a fresh block. Each byte sits at an address that is congruent to its
// input offset modulo PAGE, so reads end on page boundaries and copy whole
// pages. The record carried over starts in the first page and so ends within
// the first two: start + have <= 2 * PAGE < IN_SIZE, and every read asks for
// at least a page, never for 0 bytes (which would read as the end of the
// input).
//
// The output area, as large, receives the data of a batch's short records: a
// batch never has more data than the input it came from.
constexpr std::size_t IN_SIZE = PAGE + INPUT_AREA;
static_assert(2 * PAGE < IN_SIZE, "room for the carried-over record and a read after it");
constexpr std::size_t OUT_SIZE = IN_SIZE;
alignas(PAGE) unsigned char buffer[IN_SIZE + OUT_SIZE];

// Writes the parts, total bytes in all, finishing short writes. Returns how
// many bytes were written: fewer than total only when a write failed or made
// no progress. The parts are consumed.
std::size_t write_all(int fd, PlatformPart* parts, int count, std::size_t total) {
    std::size_t done = 0;
    int first = 0;
    while (done < total) {
        int n = platform_write_parts(fd, parts + first, count - first);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
        std::size_t k = static_cast<std::size_t>(n);
        while (first < count && k >= parts[first].length) {
            k -= parts[first].length;
            ++first;
        }
        if (k > 0) {
            parts[first].data += k;
            parts[first].length -= k;
        }
    }
    return done;
}

// Where the first record of a batch that was not fully written starts, when
// only `written` of its data bytes reached the output, counted from the
// batch's start at in[0]; *before receives the data bytes of the records
// before it.
std::size_t first_unwritten_record(const unsigned char* in, std::size_t written, std::size_t* before) {
    std::size_t pos = 0;
    std::size_t data = 0;
    for (;;) {
        std::size_t length = record_length(in + pos);
        if (length > 0 && data + length > written) {
            *before = data;
            return pos;
        }
        data += length;
        pos += 2 + length;
    }
}

// Writes the records of in[0, size), one record a request (a long record
// finished by short writes), to a regular file output that holds out_total
// bytes. Returns where the first record not fully written starts, counted
// from in[0], with the output cut back to the records before it; or size when
// every record was written.
std::size_t write_record_by_record(int fd, const unsigned char* in, std::size_t size, long long out_total) {
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t length = record_length(in + pos);
        PlatformPart part{in + pos + 2, length};
        if (length > 0 && write_all(fd, &part, 1, length) < length) {
            platform_cut_back(fd, out_total);
            return pos;
        }
        out_total += static_cast<long long>(length);
        pos += 2 + length;
    }
    return size;
}

}  // namespace

int report_write_failure(long long offset) {
    platform_print(MSG_WRITE_FAILED, offset);
    return RUN_STATUS_IO;
}

int copy_stage(int input_fd, int output_fd, long long* end_offset) {
    unsigned char* const in = buffer;
    unsigned char* const out = buffer + IN_SIZE;
    PlatformPart parts[BATCH_PARTS];
    std::size_t start = 0;    // in[start] is the first byte read and not yet consumed,
    long long in_offset = 0;  // at this input offset,
    std::size_t have = 0;     // followed by the rest of the bytes read
    long long out_total = 0;  // data bytes of the batches written

    for (;;) {
        assert(start < PAGE && start + have <= 2 * PAGE);
        int n = platform_read(input_fd, in + start + have, static_cast<int>(IN_SIZE - start - have));
        if (n <= 0) {
            // End of input (0) or a failed read (-1), with `have` bytes left
            // over that do not make a complete record.
            long long offset = in_offset + static_cast<long long>(have);
            if (have >= 2) {
                platform_print(MSG_TRUNCATED, offset);
                return RUN_STATUS_RECORD;
            }
            if (n < 0) {
                platform_print(MSG_READ_FAILED, offset);
                return RUN_STATUS_IO;
            }
            if (have == 1) {
                platform_print(MSG_SYNTAX, offset);
                return RUN_STATUS_SYNTAX;
            }
            if (end_offset != nullptr) {
                *end_offset = offset;
            }
            if (!platform_flush(output_fd)) {
                return report_write_failure(offset);
            }
            return RUN_STATUS_OK;
        }
        have += static_cast<std::size_t>(n);

        // Write the complete records, one batch after the other.
        std::size_t pos = 0;
        ScanResult scan;
        do {
            std::size_t used = scan_records(in + start + pos, have - pos, out, parts, BATCH_PARTS, &scan);
            std::size_t written = write_all(output_fd, parts, scan.parts, scan.data);
            if (written < scan.data) {
                // Back to the complete records that reached the output, so
                // that no part of the lost one stays behind them.
                const unsigned char* batch = in + start + pos;
                std::size_t before = 0;
                std::size_t lost = first_unwritten_record(batch, written, &before);
                long long kept = out_total + static_cast<long long>(before);
                if (platform_cut_back(output_fd, kept) == PLATFORM_CUT_FILE) {
                    // A regular file. A request may fail having written
                    // nothing at all (on Windows, when the disk has less room
                    // than it asks for), so the rest of the batch is written
                    // again a record at a time: the first record that fails
                    // is the one lost. A pipe or a device keeps what its
                    // reader took, and nothing is written to it twice.
                    lost += write_record_by_record(output_fd, batch + lost, used - lost, kept);
                }
                if (lost < used) {
                    return report_write_failure(in_offset + static_cast<long long>(pos + lost));
                }
            }
            out_total += static_cast<long long>(scan.data);
            pos += used;
        } while (scan.stop == SCAN_BATCH_FULL);
        if (scan.stop == SCAN_OVERSIZED) {
            // The offset just past the length field, where the record's data begins.
            platform_print(MSG_OVERSIZED, in_offset + static_cast<long long>(pos) + 2);
            return RUN_STATUS_RECORD;
        }
        // Carry the incomplete record over, to its place in the first page.
        in_offset += static_cast<long long>(pos);
        std::size_t next = static_cast<std::size_t>(in_offset % static_cast<long long>(PAGE));
        std::memmove(in + next, in + start + pos, have - pos);
        start = next;
        have -= pos;
    }
}
