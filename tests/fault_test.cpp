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

struct FaultCase {
    const char* name;
    std::vector<int> read_sizes;
    int read_fail_call;
    std::vector<int> write_sizes;
    int write_fail_call;
    std::string output;
    std::string console;
    int status;
};

// Runs the copy stage over the fake I/O and checks what it left.
void expect_run(const FakeIo& io, const std::string& output, const std::string& console, int status) {
    fake_io = io;
    int got = copy_stage(3, 4);
    EXPECT_EQ(fake_io.output, output);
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
        {"first read fails", {}, 0, {}, -1, "", "Erreur de lecture \xE0 0 \n", RUN_STATUS_IO},
        {"read fails at a record boundary", {6, 2}, 2, {}, -1, "AAAA", "Erreur de lecture \xE0 8 \n", RUN_STATUS_IO},
        {"read fails inside a length field", {9}, 1, {}, -1, "AAAA", "Erreur de lecture \xE0 9 \n", RUN_STATUS_IO},
        {"read fails inside a record's data", {12}, 1, {}, -1, "AAAA",
         "Erreur d'article tronqu\xE9 \xE0 12 \n", RUN_STATUS_RECORD},
        {"read fails after the last record", {}, 1, {}, -1, "AAAABBBBBBCC", "Erreur de lecture \xE0 20 \n",
         RUN_STATUS_IO},
        {"one byte per read", {1}, -1, {}, -1, "AAAABBBBBBCC", "", RUN_STATUS_OK},
        {"write fails on the first batch", {6}, -1, {}, 0, "", "Erreur d'\351criture \xE0 0 \n", RUN_STATUS_IO},
        // Batches: AAAA (write 0), the empty record (no write), BBBBBB (write 1), CC (write 2).
        {"write fails on a middle batch", {6, 2, 8, 4}, -1, {}, 1, "AAAA", "Erreur d'\351criture \xE0 8 \n",
         RUN_STATUS_IO},
        {"write fails on the last batch", {6, 2, 8, 4}, -1, {}, 2, "AAAABBBBBB",
         "Erreur d'\351criture \xE0 16 \n", RUN_STATUS_IO},
        {"short writes of 1 byte", {}, -1, {1}, -1, "AAAABBBBBBCC", "", RUN_STATUS_OK},
        // Seven 1-byte writes reach the output, the eighth fails inside BBBBBB:
        // the record at 8 is the lost one, and its first three bytes are cut off.
        {"short writes then a failure", {}, -1, {1}, 7, "AAAA", "Erreur d'\351criture \xE0 8 \n",
         RUN_STATUS_IO},
        {"short writes of 3 bytes and reads of 5", {5}, -1, {3}, -1, "AAAABBBBBBCC", "", RUN_STATUS_OK},
    };
    const FaultCase long_cases[] = {
        {"long records, whole", {}, -1, {}, -1, LONG_STREAM.substr(2, 2000) + "s" + LONG_STREAM.substr(2007), "",
         RUN_STATUS_OK},
        {"long records, short writes across parts", {}, -1, {700}, -1,
         LONG_STREAM.substr(2, 2000) + "s" + LONG_STREAM.substr(2007), "", RUN_STATUS_OK},
        // 2100 bytes reach the output: the first two records and 99 bytes of the
        // third, which are cut off.
        {"long records, write fails inside the third", {}, -1, {700}, 3, LONG_STREAM.substr(2, 2000) + "s",
         "Erreur d'\351criture \xE0 2005 \n", RUN_STATUS_IO},
        {"long records, write fails on the first", {}, -1, {}, 0, "", "Erreur d'\351criture \xE0 0 \n",
         RUN_STATUS_IO},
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
struct OutputCase {
    const char* name;
    const std::string& input;
    std::vector<int> write_sizes;
    long long capacity;
    bool all_or_nothing;
    int fail_call;
    int fail_count;
    bool regular;
    bool flush_fails;
    std::string output;
    std::string console;
    int status;
};

const std::string STREAM_LONE_BYTE = STREAM + std::string(1, '\0');

}  // namespace

TEST(Faults, OutputFaults) {
    // clang-format off
    const OutputCase cases[] = {
        // The batch of all three records asks for 12 bytes where 10 fit: it
        // writes nothing, and is written again record by record.
        {"all or nothing, room for two records", STREAM, {}, 10, true, -1, -1, true, false, "AAAABBBBBB",
         "Erreur d'\351criture \xE0 16 \n", RUN_STATUS_IO},
        // Requests of 700 bytes: 2800 bytes reach the output, the fifth
        // request does not fit; the third record is written again and fails
        // after 700 of its bytes, which are cut off.
        {"all or nothing, long records in short writes", LONG_STREAM, {700}, 3000, true, -1, -1, true, false,
         LONG_STREAM.substr(2, 2000) + "s", "Erreur d'\351criture \xE0 2005 \n", RUN_STATUS_IO},
        {"one failed request, then the disk takes the rest", STREAM, {}, -1, false, 0, 1, true, false,
         "AAAABBBBBBCC", "", RUN_STATUS_OK},
        // The pipe took AAAAB; the record it cut is not written again.
        {"pipe keeps what it took", STREAM, {5}, -1, false, 1, 1, false, false, "AAAAB",
         "Erreur d'\351criture \xE0 8 \n", RUN_STATUS_IO},
        {"writing out at the end fails", STREAM, {}, -1, false, -1, -1, true, true, "AAAABBBBBBCC",
         "Erreur d'\351criture \xE0 20 \n", RUN_STATUS_IO},
        {"a run that failed is not written out", STREAM_LONE_BYTE, {}, -1, false, -1, -1, true, true,
         "AAAABBBBBBCC", "Erreur de syntaxe \xE0 21 \n", RUN_STATUS_SYNTAX},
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
        io.flush_fails = c.flush_fails;
        expect_run(io, c.output, c.console, c.status);
    }
}
