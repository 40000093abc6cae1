// The record mixes of the benchmarks, from a fixed seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/record_model.hpp"

struct RecordMix {
    std::string name;  // "80", "uniform", "4096" or "short"
    std::uint64_t state;

    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // 80: 80-byte records; uniform: lengths uniform in 0..4096; 4096: 4096-byte
    // records; short: lengths uniform in 0..255, every record copied and no two
    // lengths alike for long.
    unsigned next_length() {
        return name == "80"      ? 80
               : name == "4096"  ? 4096
               : name == "short" ? static_cast<unsigned>(next() % 256)
                                 : static_cast<unsigned>(next() % 4097);
    }

    // Appends one record of pseudo-random data; returns its data length.
    unsigned append_record(std::vector<unsigned char>& out) {
        unsigned length = next_length();
        std::string field = length_field(length);
        out.insert(out.end(), field.begin(), field.end());
        for (unsigned i = 0; i < length; i += 8) {
            std::uint64_t r = next();
            for (unsigned j = 0; j < 8 && i + j < length; ++j) {
                out.push_back(static_cast<unsigned char>(r >> (8 * j)));
            }
        }
        return length;
    }
};

inline bool known_mix(const std::string& name) {
    return name == "80" || name == "uniform" || name == "4096" || name == "short";
}
