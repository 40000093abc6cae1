// Faults at every I/O point, through the fake descriptor I/O: reads and writes
// that fail at a chosen call or come back short.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_io.hpp"
#include "record_copy.hpp"
#include "record_model.hpp"

namespace {

// Records at offsets 0, 6 (empty), 8 and 16; the input ends at 20.
const std::string STREAM = record("AAAA") + record("") + record("BBBBBB") + record("CC");

// A fault of the input or of the output's requests; each field left out has
// its plain value: full reads, full writes, no failure, no output, no message.
struct FaultCase {
    const char* name;
    std::vector<int> read_sizes = {};
    int read_fail_call = -1;
    std::vector<int> write_sizes = {};
    int write_fail_call = -1;
    std::string output = "";
    std::string console = "";
    int status = RUN_STATUS_OK;
};

// Runs the copy stage over the fake I/O and checks what it left, and that a
// whole copy gives the input's size as its end offset.
void expect_run(const FakeIo& io, const std::string& output, const std::string& console, int status) {
    fake_io = io;
    long long end_offset = -1;
    int got = copy_stage(3, 4, &end_offset);
    if (status == RUN_STATUS_OK) {
        EXPECT_EQ(end_offset, static_cast<long long>(io.input.size()));
    }
    if (output.size() < 1000) {
        EXPECT_EQ(fake_io.output, output);
    } else {
        // Where a long output first differs, not all of it.
        std::size_t i = 0;
        while (i < output.size() && i < fake_io.output.size() && output[i] == fake_io.output[i]) {
            ++i;
        }
        EXPECT_TRUE(fake_io.output == output) << "output of " << fake_io.output.size() << " bytes, expected "
                                              << output.size() << ", first difference at " << i;
    }
    EXPECT_EQ(fake_io.console, console);
    EXPECT_EQ(got, status);
}

// Long records are written straight from the input area, short ones copied
// together: records at 0 (2000 bytes), 2002 (1 byte) and 2005 (1500 bytes).
const std::string LONG_STREAM = record(std::string(2000, 'L')) + record("s") + record(std::string(1500, 'M'));

}  // namespace

TEST(Faults, EveryIoPoint) {
    // One case a line or two, as a table.
    // clang-format off
    const FaultCase cases[] = {
        {.name = "first read fails", .read_fail_call = 0, .console = read_failed(0), .status = RUN_STATUS_IO},
        {.name = "read fails at a record boundary", .read_sizes = {6, 2}, .read_fail_call = 2, .output = "AAAA",
         .console = read_failed(8), .status = RUN_STATUS_IO},
        {.name = "read fails inside a length field", .read_sizes = {9}, .read_fail_call = 1, .output = "AAAA",
         .console = read_failed(9), .status = RUN_STATUS_IO},
        {.name = "read fails inside a record's data", .read_sizes = {12}, .read_fail_call = 1, .output = "AAAA",
         .console = truncated(12), .status = RUN_STATUS_RECORD},
        {.name = "read fails after the last record", .read_fail_call = 1, .output = "AAAABBBBBBCC",
         .console = read_failed(20), .status = RUN_STATUS_IO},
        {.name = "one byte per read", .read_sizes = {1}, .output = "AAAABBBBBBCC"},
        {.name = "write fails on the first batch", .read_sizes = {6}, .write_fail_call = 0, .console = write_failed(0),
         .status = RUN_STATUS_IO},
        // Batches: AAAA (write 0), the empty record (no write), BBBBBB (write 1), CC (write 2).
        {.name = "write fails on a middle batch", .read_sizes = {6, 2, 8, 4}, .write_fail_call = 1, .output = "AAAA",
         .console = write_failed(8), .status = RUN_STATUS_IO},
        {.name = "write fails on the last batch", .read_sizes = {6, 2, 8, 4}, .write_fail_call = 2,
         .output = "AAAABBBBBB", .console = write_failed(16), .status = RUN_STATUS_IO},
        {.name = "short writes of 1 byte", .write_sizes = {1}, .output = "AAAABBBBBBCC"},
        // Seven 1-byte writes reach the output, the eighth fails inside BBBBBB:
        // the record at 8 is the lost one, and its first three bytes are cut off.
        {.name = "short writes then a failure", .write_sizes = {1}, .write_fail_call = 7, .output = "AAAA",
         .console = write_failed(8), .status = RUN_STATUS_IO},
        {.name = "short writes of 3 bytes and reads of 5", .read_sizes = {5}, .write_sizes = {3},
         .output = "AAAABBBBBBCC"},
    };
    const FaultCase long_cases[] = {
        {.name = "long records, whole", .output = LONG_STREAM.substr(2, 2000) + "s" + LONG_STREAM.substr(2007)},
        {.name = "long records, short writes across parts", .write_sizes = {700},
         .output = LONG_STREAM.substr(2, 2000) + "s" + LONG_STREAM.substr(2007)},
        // 2100 bytes reach the output: the first two records and 99 bytes of the
        // third, which are cut off.
        {.name = "long records, write fails inside the third", .write_sizes = {700}, .write_fail_call = 3,
         .output = LONG_STREAM.substr(2, 2000) + "s", .console = write_failed(2005), .status = RUN_STATUS_IO},
        {.name = "long records, write fails on the first", .write_fail_call = 0, .console = write_failed(0),
         .status = RUN_STATUS_IO},
    };
    // clang-format on
    auto run = [](const std::string& input, const FaultCase& c) {
        SCOPED_TRACE(c.name);
        FakeIo io;
        io.input = input;
        io.read_sizes = c.read_sizes;
        io.read_fail_call = c.read_fail_call;
        io.write_sizes = c.write_sizes;
        io.write_fail_call = c.write_fail_call;
        expect_run(io, c.output, c.console, c.status);
    };
    for (const FaultCase& c : cases) {
        run(STREAM, c);
    }
    for (const FaultCase& c : long_cases) {
        run(LONG_STREAM, c);
    }
}

namespace {

// A fault of the output: a capacity, failing requests, a pipe in place of a
// regular file, or a failure to write the output out at the end.
// Each field left out has its plain value, as in FaultCase.
struct OutputCase {
    const char* name;
    const std::string& input = STREAM;
    std::vector<int> write_sizes = {};
    long long capacity = -1;
    bool all_or_nothing = false;
    int fail_call = -1;
    int fail_count = -1;
    bool regular = true;
    bool cut_fails = false;
    bool flush_fails = false;
    std::string output = "";
    std::string console = "";
    int status = RUN_STATUS_OK;
};

const std::string STREAM_LONE_BYTE = STREAM + std::string(1, '\0');

// Pairs of a long record (1024 bytes) and a short one (1 byte): with the
// batches of 256 parts, 128 pairs make a batch, a read of 512 KiB holds four
// batches and the beginning of a fifth, and the 600 pairs reach into a second
// read.
constexpr int PAIRS = 600;
constexpr long long PAIR_INPUT = 1029;  // input bytes a pair
constexpr long long PAIR_DATA = 1025;   // data bytes a pair
std::string pair_data(int i) {
    return std::string(1024, static_cast<char>('a' + i % 26)) + static_cast<char>('A' + i % 26);
}
std::string pairs_data(int n) {
    std::string data;
    for (int i = 0; i < n; ++i) {
        data += pair_data(i);
    }
    return data;
}
const std::string PAIR_STREAM = [] {
    std::string in;
    for (int i = 0; i < PAIRS; ++i) {
        in += record(pair_data(i).substr(0, 1024)) + record(pair_data(i).substr(1024));
    }
    return in;
}();

}  // namespace

TEST(Faults, OutputFaults) {
    // clang-format off
    const OutputCase cases[] = {
        // The batch of all three records asks for 12 bytes where 10 fit: it
        // writes nothing, and is written again record by record.
        {.name = "all or nothing, room for two records", .capacity = 10, .all_or_nothing = true, .output = "AAAABBBBBB",
         .console = write_failed(16), .status = RUN_STATUS_IO},
        // Requests of 700 bytes: 2800 bytes reach the output, the fifth
        // request does not fit; the third record is written again and fails
        // after 700 of its bytes, which are cut off.
        {.name = "all or nothing, long records in short writes", .input = LONG_STREAM, .write_sizes = {700},
         .capacity = 3000, .all_or_nothing = true, .output = LONG_STREAM.substr(2, 2000) + "s",
         .console = write_failed(2005), .status = RUN_STATUS_IO},
        {.name = "one failed request, then the disk takes the rest", .fail_call = 0, .fail_count = 1,
         .output = "AAAABBBBBBCC"},
        // The first request writes AAAAB and the second fails: the output is cut
        // back to AAAA, and the rest is written again from there, a record at a
        // time, the disk having room again.
        {.name = "partial, failed, then room", .write_sizes = {5}, .fail_call = 1, .fail_count = 1,
         .output = "AAAABBBBBBCC"},
        // The same where the output cannot be cut back: nothing is written
        // again after the bytes that stay.
        {.name = "partial, failed, then a failed cut-back", .write_sizes = {5}, .fail_call = 1, .fail_count = 1,
         .cut_fails = true, .output = "AAAAB", .console = write_failed(8), .status = RUN_STATUS_IO},
        // The pipe took AAAAB; the record it cut is not written again.
        {.name = "pipe keeps what it took", .write_sizes = {5}, .fail_call = 1, .fail_count = 1, .regular = false,
         .output = "AAAAB", .console = write_failed(8), .status = RUN_STATUS_IO},
        // Writes that fail in a later batch of a read, or in a later read: the
        // output is cut back within that batch, and the record lost is named by
        // its own offset.
        {.name = "full disk in the second batch of a read", .input = PAIR_STREAM, .capacity = 138 * PAIR_DATA + 500,
         .output = pairs_data(138), .console = write_failed(138 * PAIR_INPUT), .status = RUN_STATUS_IO},
        {.name = "all or nothing, full disk in the third batch", .input = PAIR_STREAM,
         .capacity = 260 * PAIR_DATA + 1024, .all_or_nothing = true, .output = pairs_data(260) + pair_data(260).substr(0, 1024),
         .console = write_failed(260 * PAIR_INPUT + 1026), .status = RUN_STATUS_IO},
        {.name = "pipe fills up in the fourth batch", .input = PAIR_STREAM, .capacity = 400 * PAIR_DATA + 1024,
         .regular = false, .output = pairs_data(400) + pair_data(400).substr(0, 1024),
         .console = write_failed(400 * PAIR_INPUT + 1026), .status = RUN_STATUS_IO},
        {.name = "full disk in the second read", .input = PAIR_STREAM, .capacity = 560 * PAIR_DATA + 100,
         .output = pairs_data(560), .console = write_failed(560 * PAIR_INPUT), .status = RUN_STATUS_IO},
        {.name = "writing out at the end fails", .flush_fails = true, .output = "AAAABBBBBBCC",
         .console = write_failed(20), .status = RUN_STATUS_IO},
        {.name = "a run that failed is not written out", .input = STREAM_LONE_BYTE, .flush_fails = true,
         .output = "AAAABBBBBBCC", .console = syntax_error(21), .status = RUN_STATUS_SYNTAX},
    };
    // clang-format on
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIo io;
        io.input = c.input;
        io.write_sizes = c.write_sizes;
        io.write_capacity = c.capacity;
        io.all_or_nothing = c.all_or_nothing;
        io.write_fail_call = c.fail_call;
        io.write_fail_count = c.fail_count;
        io.regular = c.regular;
        io.cut_fails = c.cut_fails;
        io.flush_fails = c.flush_fails;
        expect_run(io, c.output, c.console, c.status);
    }
}
