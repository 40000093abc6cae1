// The record scan over buffers of exactly the size read, so that the address
// sanitizer reports any byte touched past what was read or past the room the
// scan was given for the copied data.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_scan.hpp"

namespace {

struct ScanCase {
    const char* name;
    std::vector<unsigned> lengths;  // records' lengths; above 4096 is an oversized field
    long cut;                       // bytes read (-1: the whole stream)
    int max_parts;
};

std::string stream_of(const std::vector<unsigned>& lengths) {
    std::string s;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        s += static_cast<char>(lengths[i] >> 8);
        s += static_cast<char>(lengths[i] & 0xFF);
        if (lengths[i] <= MAX_RECORD_LENGTH) {
            for (unsigned j = 0; j < lengths[i]; ++j) {
                s += static_cast<char>('a' + (i * 7 + j) % 26);
            }
        }
    }
    return s;
}

// The record-by-record reading of the bytes read: the data of the complete
// records, where the scan must stop, and why.
void expected(const std::string& read, std::string* data, std::size_t* stop_at, int* stop) {
    std::size_t pos = 0;
    *stop = SCAN_NEEDS_INPUT;
    while (read.size() - pos >= 2) {
        std::size_t length = static_cast<unsigned char>(read[pos]) * 256u + static_cast<unsigned char>(read[pos + 1]);
        if (length > MAX_RECORD_LENGTH) {
            *stop = SCAN_OVERSIZED;
            break;
        }
        if (read.size() - pos - 2 < length) {
            break;
        }
        *data += read.substr(pos + 2, length);
        pos += 2 + length;
    }
    *stop_at = pos;
}

}  // namespace

TEST(Scan, TouchesNothingPastWhatWasRead) {
    const std::vector<unsigned> eighty(40, 80);
    const ScanCase cases[] = {
        {"short records up to the last byte", {5, 5, 5}, -1, 256},
        {"records of 80 bytes", eighty, -1, 256},
        {"records of 80 bytes, cut inside one", eighty, 80 * 20 + 30, 256},
        {"lengths around 16", {15, 16, 17, 1, 31, 32, 33}, -1, 256},
        {"a record of 17 bytes with 14 read beyond it", {17, 12}, -1, 256},
        {"one-byte records", {1, 1, 1, 1, 1, 1, 1, 1, 1}, -1, 256},
        {"cut inside a length field", {3, 7, 9}, 2 + 3 + 2 + 7 + 1, 256},
        {"empty records to the end", {0, 0, 0, 0, 0, 0, 0}, -1, 256},
        {"empty records, then a lone byte", {0, 0, 0, 0, 0, 1}, 11, 256},
        {"empty records between short ones", {0, 0, 0, 4, 0, 0, 0, 0, 0, 2}, -1, 256},
        {"long and short records", {100, 4096, 3, 0, 0, 7, 1500, 12}, -1, 256},
        {"long record cut short", {10, 4096}, 2 + 10 + 2 + 4000, 256},
        {"oversized after short ones", {9, 9, 4097, 9}, -1, 256},
        {"oversized FF FF", {3, 65535}, -1, 256},
        {"small batches", {2000, 3, 2000, 3, 2000, 5, 5, 1100}, -1, 2},
        {"small batches of short records", eighty, -1, 2},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole = stream_of(c.lengths);
        std::string read = c.cut < 0 ? whole : whole.substr(0, static_cast<std::size_t>(c.cut));
        std::string want;
        std::size_t want_stop_at = 0;
        int want_stop = 0;
        expected(read, &want, &want_stop_at, &want_stop);

        // Batch after batch, as the copy stage scans a block, each over heap
        // buffers of exactly the size that the scan may touch.
        std::string got;
        std::size_t pos = 0;
        ScanResult scan{};
        int batches = 0;
        do {
            std::size_t have = read.size() - pos;
            std::unique_ptr<unsigned char[]> in(new unsigned char[have]);
            std::unique_ptr<unsigned char[]> out(new unsigned char[have]);
            std::unique_ptr<PlatformPart[]> parts(new PlatformPart[static_cast<std::size_t>(c.max_parts)]);
            std::memcpy(in.get(), read.data() + pos, have);
            std::size_t used = scan_records(in.get(), have, out.get(), parts.get(), c.max_parts, &scan);
            ASSERT_LE(used, have);
            ASSERT_LE(scan.parts, c.max_parts);
            std::size_t data = 0;
            for (int i = 0; i < scan.parts; ++i) {
                got.append(reinterpret_cast<const char*>(parts[static_cast<std::size_t>(i)].data),
                           parts[static_cast<std::size_t>(i)].length);
                data += parts[static_cast<std::size_t>(i)].length;
            }
            EXPECT_EQ(data, scan.data);
            pos += used;
            ASSERT_LT(++batches, 1000);
        } while (scan.stop == SCAN_BATCH_FULL);
        EXPECT_EQ(got, want);
        EXPECT_EQ(pos, want_stop_at);
        EXPECT_EQ(scan.stop, want_stop);
    }
}
