// The record scan over buffers of exactly the size read, so that the address
// sanitizer reports any byte touched past what was read or past the room the
// scan was given for the copied data.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_data.hpp"
#include "record_model.hpp"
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
        s += length_field(lengths[i]);
        if (lengths[i] <= MAX_RECORD_LENGTH) {
            for (unsigned j = 0; j < lengths[i]; ++j) {
                s += static_cast<char>('a' + (i * 7 + j) % 26);
            }
        }
    }
    return s;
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
        // One record at a time: the data of the complete records, where the scan must stop, and why.
        ModelResult want = model_copy(read);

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
            std::size_t data = append_batch(got, parts.get(), scan.parts);
            EXPECT_EQ(data, scan.data);
            pos += used;
            ASSERT_LT(++batches, 1000);
        } while (scan.stop == SCAN_BATCH_FULL);
        EXPECT_EQ(got, want.output);
        EXPECT_EQ(pos, want.record_at);
        EXPECT_EQ(scan.stop, want.stop == ModelStop::oversized ? SCAN_OVERSIZED : SCAN_NEEDS_INPUT);
    }
}
