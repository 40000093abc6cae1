// The copy stage agrees with the reference model: on the fuzzer's committed
// corpus and crash reproducers, and on generated streams with faults.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "differential.hpp"
#include "file_bytes.hpp"
#include "record_model.hpp"

namespace {

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                paths.push_back(dir + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    return paths;
}

std::string check(const std::string& input) {
    return differential_check(reinterpret_cast<const unsigned char*>(input.data()), input.size());
}

// The header of a fuzz input: random flags, failure point and schedule.
std::string fault_header(std::mt19937& rng) {
    std::string in;
    for (int i = 0; i < 4; ++i) {
        in += static_cast<char>(rng());
    }
    std::size_t schedule = static_cast<unsigned char>(in[3]) & 7u;
    for (std::size_t i = 0; i < schedule; ++i) {
        in += static_cast<char>(rng());
    }
    return in;
}

// A fuzz input: the fault header, then records of lengths that favour the
// edges (0, 1, 4095, 4096), sometimes an oversized length, sometimes cut short.
std::string generated(std::mt19937& rng, std::size_t target_size) {
    std::string in = fault_header(rng);
    while (in.size() < target_size) {
        unsigned pick = rng() % 16;
        unsigned length = pick == 0   ? 0
                          : pick == 1 ? 4096
                          : pick == 2 ? 4095
                          : pick == 3 ? 1
                          : pick < 10 ? rng() % 100
                                      : rng() % 4097;
        in += length_field(length);
        for (unsigned j = 0; j < length; ++j) {
            in += static_cast<char>(rng());
        }
    }
    // Then, sometimes: cut short, an oversized length field, a lone byte.
    switch (rng() % 8) {
    case 0: in.resize(in.size() - std::min<std::size_t>(rng() % 50, in.size() - 4)); break;
    case 1: in += length_field(4097 + rng() % (0x10000 - 4097)); break;
    case 2: in += '\0'; break;
    default: break;
    }
    return in;
}

// A fuzz input whose output fills up anywhere (flags 2 and 32): long records
// of 1024 to 1299 bytes and runs of up to three short ones in turn, so that a
// block of 512 KiB makes several batches.
std::string long_and_short(std::mt19937& rng, std::size_t target_size) {
    std::string in = fault_header(rng);
    in[0] = static_cast<char>(in[0] | 2 | 32);
    while (in.size() < target_size) {
        unsigned length = 1024 + rng() % 276;
        in += length_field(length) + std::string(length, static_cast<char>(rng()));
        for (unsigned k = 1 + rng() % 3; k > 0; --k) {
            length = rng() % 100;
            in += length_field(length) + std::string(length, static_cast<char>(rng()));
        }
    }
    return in;
}

// A fuzz input of runs that change length: a record of one short length, then
// records of a longer one, which one run of copies takes at the new length;
// the end of a read falls anywhere in them (a read of the schedule, the end of
// a block, or the end of the stream, which is cut short half of the time).
std::string runs_that_change_length(std::mt19937& rng, std::size_t target_size, unsigned longest_run) {
    std::string in = fault_header(rng);
    std::size_t header = in.size();
    while (in.size() < target_size) {
        unsigned range = rng() % 2 == 0 ? 16 : 254;  // half of the time, a first length below 17
        unsigned first = 1 + rng() % range;
        unsigned length = first + 1 + rng() % (255 - first);
        in += record(std::string(first, static_cast<char>(rng())));
        for (unsigned n = 2 + rng() % longest_run; n > 0; --n) {
            in += record(std::string(length, static_cast<char>(rng())));
        }
    }
    if (rng() % 2 == 0 && in.size() > header) {
        // Up to two records of the longest length cut off.
        std::size_t most = std::min<std::size_t>(514, in.size() - header);
        in.resize(in.size() - rng() % most);
    }
    return in;
}

}  // namespace

TEST(Differential, CommittedCorpusAndCrashes) {
    std::vector<std::string> paths = files_in(KORVANDEL_FUZZ_DIR "/corpus");
    std::vector<std::string> crashes = files_in(KORVANDEL_FUZZ_DIR "/crashes");
    paths.insert(paths.end(), crashes.begin(), crashes.end());
    EXPECT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        EXPECT_EQ(check(read_file(path)), "") << path;
    }
}

TEST(Differential, GeneratedStreams) {
    std::mt19937 rng(20261218);
    for (int i = 0; i < 3000; ++i) {
        std::string in = generated(rng, 4 + rng() % 3000);
        ASSERT_EQ(check(in), "");
    }
    // Streams longer than the input area, so that records straddle blocks.
    for (int i = 0; i < 24; ++i) {
        std::string in = generated(rng, 300000 + rng() % 400000);
        ASSERT_EQ(check(in), "");
    }
    // Runs that change length, with the end of a read in them.
    for (int i = 0; i < 2000; ++i) {
        std::string in = runs_that_change_length(rng, 4 + rng() % 3000, 40);
        ASSERT_EQ(check(in), "");
    }
    for (int i = 0; i < 12; ++i) {
        std::string in = runs_that_change_length(rng, 300000 + rng() % 800000, 100);
        ASSERT_EQ(check(in), "");
    }
    // A full disk in any batch of a read, in any read.
    for (int i = 0; i < 16; ++i) {
        std::string in = long_and_short(rng, 300000 + rng() % 800000);
        ASSERT_EQ(check(in), "");
    }
}
