// The copy stage over real descriptors: files, pipes and devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_bytes.hpp"
#include "record_copy.hpp"
#include "record_model.hpp"
#include "record_scan.hpp"

namespace {

using Bytes = std::string;

struct Outcome {
    Bytes output;
    std::string console;
    int status;
};

Bytes filler(std::size_t n, unsigned seed) {
    Bytes b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<char>((i * 31 + std::size_t{seed} * 7 + 1) & 0xFF);
    }
    return b;
}

std::string temp_path() {
    char name[] = "/tmp/korvandel-test-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    return name;
}

void write_file(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
}

// Runs the copy stage from input_fd into a fresh file, or into the device
// named (whose output is not collected), and collects what it did.
Outcome run_on_descriptor(int input_fd, const char* device = nullptr) {
    std::string out_path = device != nullptr ? device : temp_path();
    int out_fd = open(out_path.c_str(), device != nullptr ? O_WRONLY : O_RDWR | O_TRUNC);
    EXPECT_GE(out_fd, 0);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    int status = copy_stage(input_fd, out_fd);
    std::fflush(stdout);
    std::string console = testing::internal::GetCapturedStdout();
    close(out_fd);
    Outcome o{device != nullptr ? "" : read_file(out_path), console, status};
    if (device == nullptr) {
        unlink(out_path.c_str());
    }
    return o;
}

Outcome run_on_file(const Bytes& input, const char* device = nullptr) {
    std::string in_path = temp_path();
    write_file(in_path, input);
    int in_fd = open(in_path.c_str(), O_RDONLY);
    EXPECT_GE(in_fd, 0);
    Outcome o = run_on_descriptor(in_fd, device);
    close(in_fd);
    unlink(in_path.c_str());
    return o;
}

struct Case {
    const char* name;
    Bytes input;
    Bytes output;
    std::string console;
    int status;
};

// Several block-sized runs of records whose lengths cover 0..4096, so that
// records and length fields straddle every kind of block boundary.
Bytes many_records(Bytes* data, std::size_t count) {
    Bytes in;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t len = (i * 977 + i / 3) % (MAX_RECORD_LENGTH + 1);
        if (i % 11 == 0) len = 0;
        if (i % 13 == 0) len = MAX_RECORD_LENGTH;
        Bytes d = filler(len, static_cast<unsigned>(i));
        in += record(d);
        *data += d;
    }
    return in;
}

}  // namespace

TEST(CopyStage, ByteExamples) {
    const Bytes r4096 = filler(4096, 1);
    // One case a line or two, as a table.
    // clang-format off
    const Case cases[] = {
        {"empty input", "", "", "", RUN_STATUS_OK},
        {"empty record in the middle", Bytes("\x00\x03" "ABC" "\x00\x00" "\x00\x01" "D", 10), "ABCD", "",
         RUN_STATUS_OK},
        {"record of 4096 bytes", record(r4096), r4096, "", RUN_STATUS_OK},
        {"length 4097", Bytes("\x10\x01", 2) + filler(4097, 2), "", oversized(2), RUN_STATUS_RECORD},
        {"length FF FF, few bytes follow", record("AB") + "\xFF\xFF" "xyz", "AB", oversized(6), RUN_STATUS_RECORD},
        {"lone byte after records", record("AB") + record("C") + Bytes("\x00", 1), "ABC", syntax_error(8),
         RUN_STATUS_SYNTAX},
        {"truncated data", Bytes("\x00\x03" "AB", 4), "", truncated(4), RUN_STATUS_RECORD},
        {"length field ends the file", record("AB") + Bytes("\x0F\xFF", 2), "AB", truncated(6), RUN_STATUS_RECORD},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_on_file(c.input);
        EXPECT_EQ(o.output, c.output);
        EXPECT_EQ(o.console, c.console);
        EXPECT_EQ(o.status, c.status);
    }
}

TEST(CopyStage, RecordsAcrossBlockBoundaries) {
    Bytes data;
    Bytes in = many_records(&data, 800);  // about 1.6 MiB
    ASSERT_GT(in.size(), 1u << 20);

    Outcome whole = run_on_file(in);
    EXPECT_EQ(whole.status, RUN_STATUS_OK);
    EXPECT_EQ(whole.console, "");
    EXPECT_TRUE(whole.output == data);

    // The same stream cut inside its last record's data, and inside a length field.
    Bytes last_data = filler(3000, 9);
    Outcome cut = run_on_file(in + record(last_data).substr(0, 1000));
    EXPECT_EQ(cut.status, RUN_STATUS_RECORD);
    EXPECT_EQ(cut.console, truncated(static_cast<long long>(in.size()) + 1000));
    EXPECT_TRUE(cut.output == data);

    Outcome lone = run_on_file(in + "\x01");
    EXPECT_EQ(lone.status, RUN_STATUS_SYNTAX);
    EXPECT_EQ(lone.console, syntax_error(static_cast<long long>(in.size()) + 1));
    EXPECT_TRUE(lone.output == data);

    Outcome over = run_on_file(in + "\x10\x01" + filler(5000, 3));
    EXPECT_EQ(over.status, RUN_STATUS_RECORD);
    EXPECT_EQ(over.console, oversized(static_cast<long long>(in.size()) + 2));
    EXPECT_TRUE(over.output == data);
}

TEST(CopyStage, PipeDeliveringOneByteAtATime) {
    Bytes data;
    Bytes in = many_records(&data, 40);
    in += '\0';  // ends inside a length field
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A copy that stops early closes the reading end, so the writer gets EPIPE
    // instead of blocking on a full pipe: the test fails, it does not hang.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        for (char c : in) {
            if (write(fds[1], &c, 1) != 1) {
                break;
            }
        }
        close(fds[1]);
    });
    Outcome o = run_on_descriptor(fds[0]);
    close(fds[0]);
    writer.join();
    EXPECT_EQ(o.status, RUN_STATUS_SYNTAX);
    EXPECT_EQ(o.console, syntax_error(static_cast<long long>(in.size())));
    EXPECT_TRUE(o.output == data);
}

TEST(CopyStage, ReadFailureAtStartIsAReadError) {
    // Reading a directory fails outright.
    int dir_fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    Outcome o = run_on_descriptor(dir_fd);
    close(dir_fd);
    EXPECT_EQ(o.status, RUN_STATUS_IO);
    EXPECT_EQ(o.console, read_failed(0));
    EXPECT_EQ(o.output, "");
}

TEST(CopyStage, WriteFailureNamesTheFirstUnwrittenRecord) {
    Outcome o = run_on_file(Bytes("\x00\x00", 2) + record("ABC") + record("D"), "/dev/full");
    EXPECT_EQ(o.status, RUN_STATUS_IO);
    // The empty record at 0 needs no write; the record at 2 is the first lost.
    EXPECT_EQ(o.console, write_failed(2));
}
