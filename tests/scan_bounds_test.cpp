// The record scan against guard pages: the input block ends where an
// inaccessible page begins, and so does an output area of as many bytes, so
// that reading an input byte at or past the end of what was read, or writing
// more output than that, faults. The batches it makes give the data of
// reading one record at a time.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "batch_data.hpp"
#include "record_model.hpp"
#include "record_scan.hpp"

namespace {

using Bytes = std::string;

// An accessible area of `size` bytes (whole pages) followed by one
// inaccessible page.
struct Guarded {
    unsigned char* base = nullptr;
    std::size_t size = 0;

    explicit Guarded(std::size_t bytes) {
        std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size = (bytes + page - 1) / page * page;
        void* p = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base = static_cast<unsigned char*>(p);
        EXPECT_EQ(mprotect(base + size, page, PROT_NONE), 0);
    }
    ~Guarded() { munmap(base, size + static_cast<std::size_t>(sysconf(_SC_PAGESIZE))); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The last n bytes before the inaccessible page.
    unsigned char* tail(std::size_t n) { return base + size - n; }
};

void add_record(Bytes* in, std::size_t length, unsigned seed) {
    *in += length_field(length);
    for (std::size_t i = 0; i < length; ++i) {
        *in += static_cast<char>((i * 131 + std::size_t{seed} * 17 + 5) & 0xFF);
    }
}

// One record at a time: the data of the complete records at the start of
// in[0, have), where that stops, and why.
struct Expected {
    Bytes data;
    std::size_t used;
    int stop;
};

Expected one_at_a_time(const unsigned char* in, std::size_t have) {
    ModelResult m = model_copy(std::string(reinterpret_cast<const char*>(in), have));
    return {std::move(m.output), m.record_at, m.stop == ModelStop::oversized ? SCAN_OVERSIZED : SCAN_NEEDS_INPUT};
}

// Scans the first `have` bytes of the stream, placed against the guard page,
// batch after batch as the copy stage does, and compares with one record at
// a time.
void check_block(Guarded& in_area, Guarded& out_area, const Bytes& stream, std::size_t have, int max_parts) {
    unsigned char* in = in_area.tail(have);
    std::memcpy(in, stream.data(), have);
    Expected want = one_at_a_time(in, have);
    std::vector<PlatformPart> parts(static_cast<std::size_t>(max_parts));
    Bytes got;
    std::size_t pos = 0;
    ScanResult scan;
    do {
        // The output area holds exactly as many bytes as the input left.
        unsigned char* out = out_area.tail(have - pos);
        std::size_t used = scan_records(in + pos, have - pos, out, parts.data(), max_parts, &scan);
        ASSERT_LE(used, have - pos);
        ASSERT_LE(scan.parts, max_parts);
        std::size_t data = append_batch(got, parts.data(), scan.parts);
        ASSERT_EQ(data, scan.data);
        pos += used;
    } while (scan.stop == SCAN_BATCH_FULL);
    ASSERT_EQ(pos, want.used) << "have " << have << ", max_parts " << max_parts;
    ASSERT_EQ(scan.stop, want.stop) << "have " << have << ", max_parts " << max_parts;
    ASSERT_TRUE(got == want.data) << "have " << have << ", max_parts " << max_parts;
}

// Every cut of the stream's last `cuts` bytes, with batches of a few parts
// and with room for all.
void check_cuts(const Bytes& stream, std::size_t cuts) {
    Guarded in_area(stream.size());
    Guarded out_area(stream.size());
    std::size_t first = stream.size() > cuts ? stream.size() - cuts : 0;
    for (std::size_t have = first; have <= stream.size(); ++have) {
        for (int max_parts : {2, 3, 1000}) {
            check_block(in_area, out_area, stream, have, max_parts);
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

}  // namespace

// Runs of records of one short length, alone or after a shorter record (so
// that the run begins at one length and goes on at another), then the end of
// what was read at every place in the run's last records. A short record is
// copied with a copy longer than itself only where what follows it holds
// hundreds of bytes read: every run is at least 600 bytes long, so that its
// last records come close to the end of what was read on that path.
TEST(ScanBounds, RunsOfOneLengthEndAnywhere) {
    for (std::size_t length : {1u, 2u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 79u, 80u, 81u, 255u, 1023u, 1024u, 4096u}) {
        std::vector<std::size_t> before = {0};  // the length of the record before the run (0: none)
        if (length > 1 && length < 256) {
            before.push_back(1);
            if (length > 2) {
                before.push_back(length - 1);
            }
        }
        for (std::size_t first : before) {
            Bytes stream;
            if (first > 0) {
                add_record(&stream, first, 99);
            }
            for (unsigned i = 0; i < 40 || stream.size() < 600; ++i) {
                add_record(&stream, length, i);
            }
            SCOPED_TRACE("length " + std::to_string(length) + ", after a record of " + std::to_string(first));
            check_cuts(stream, 2 * (2 + length) + 40);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// Runs whose length changes, a long record between them, empty records, and
// an oversized length field after a run.
TEST(ScanBounds, RunsThatChangeLength) {
    Bytes stream;
    unsigned seed = 0;
    for (std::size_t length : {80u, 80u, 80u,   79u, 79u, 1u,  1u,  1u,  0u,  0u,  0u,  0u, 0u,
                               40u, 40u, 2000u, 40u, 40u, 40u, 16u, 16u, 17u, 17u, 17u, 3u, 3u}) {
        add_record(&stream, length, ++seed);
    }
    for (int i = 0; i < 6; ++i) {
        check_cuts(stream, stream.size());
        if (HasFatalFailure()) {
            return;
        }
        // Then the same with an oversized length field, and one more run.
        stream += i % 2 == 0 ? Bytes("\x10\x01", 2) : Bytes("\xFF\xFF", 2);
        check_cuts(stream, 40);
        stream.resize(stream.size() - 2);
        add_record(&stream, 5 + static_cast<std::size_t>(i) * 7, ++seed);
        add_record(&stream, 5 + static_cast<std::size_t>(i) * 7, ++seed);
    }
}

// Short records whose lengths change from one record to the next, as text
// lines and small rows have them, then the end of what was read at every place
// in the last records: each is copied with one copy longer than itself.
TEST(ScanBounds, ShortRecordsOfChangingLengthsEndAnywhere) {
    std::uint32_t state = 2027;
    for (std::size_t longest : {16u, 100u, 255u}) {
        Bytes stream;
        for (unsigned i = 0; stream.size() < 3000; ++i) {
            state = state * 1103515245u + 12345u;
            add_record(&stream, 1 + (state >> 16) % longest, i);
        }
        SCOPED_TRACE("lengths 1 to " + std::to_string(longest));
        check_cuts(stream, 700);
        if (HasFatalFailure()) {
            return;
        }
    }
}
