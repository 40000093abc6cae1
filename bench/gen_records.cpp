// Writes a file of length-prefixed records for benchmarks, from a fixed seed.
//   gen_records MIX SIZE OUTPUT [SEED]
// MIX: 80 (80-byte records), uniform (lengths uniform in 0..4096, empty ones
// included), 4096 (4096-byte records), short (lengths uniform in 0..255, every
// record copied into the output area). SIZE: bytes, or with a K, M or G suffix;
// the file ends at the first record boundary at or past it.
#include <cstdio>
#include <cstdlib>

#include "record_mix.hpp"

namespace {

long long parse_size(const char* text) {
    char* end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    switch (*end) {
    case 'K':
    case 'k': return n << 10;
    case 'M':
    case 'm': return n << 20;
    case 'G':
    case 'g': return n << 30;
    default: return n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || !known_mix(argv[1])) {
        std::fprintf(stderr, "usage: gen_records 80|uniform|4096|short SIZE OUTPUT [SEED]\n");
        return 2;
    }
    long long size = parse_size(argv[2]);
    RecordMix mix{argv[1], argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 20261218};
    FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    std::vector<unsigned char> chunk;
    long long written = 0;
    while (written < size) {
        chunk.clear();
        while (chunk.size() < (1u << 20) && written + static_cast<long long>(chunk.size()) < size) {
            mix.append_record(chunk);
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
            std::perror(argv[3]);
            return 1;
        }
        written += static_cast<long long>(chunk.size());
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
