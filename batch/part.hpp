// Parts of a batch: `--part K/N` converts only the inputs of part K of N, so
// that N batches, on as many machines, share one tree. An input's part comes
// from its path below SRC alone, as the report shows it (with / between
// folders on every system): the 64-bit FNV-1a hash of those bytes, modulo N,
// plus 1. It is the same on every system and for every run, and an input
// keeps its part when others come or go.
#ifndef KORVANDEL_BATCH_PART_HPP
#define KORVANDEL_BATCH_PART_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace kb {

// Part K of N; N is 0 for the whole batch.
struct Part {
    unsigned k = 0;
    unsigned n = 0;
};

constexpr unsigned MAX_PARTS = 999999;

// "K/N", digits only, 1 <= K <= N <= MAX_PARTS.
bool parse_part(const std::string& text, Part& part);

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

inline std::uint64_t fnv1a(std::uint64_t hash, const char* bytes, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) {
        hash = (hash ^ static_cast<unsigned char>(bytes[k])) * FNV_PRIME;
    }
    return hash;
}

// The part (1 to n) of an input whose shown path hashes to hash.
inline unsigned part_of(std::uint64_t hash, unsigned n) {
    return static_cast<unsigned>(hash % n) + 1;
}
unsigned part_of(const std::string& shown_path, unsigned n);

// The name of the batch's own files in DST without their extension:
// "korvandel-batch", or "korvandel-batch.K-of-N" for a part. The report is
// this name with ".tsv".
std::string batch_file_stem(const Part& part);

// Of the names of DST's entries, the first that is the report of another
// split than part's (the whole batch's for a part, a part's for the whole
// batch, or a part's of another N): true with its name and its N (0 for the
// whole batch's).
bool other_split_report(const std::vector<std::string>& names, const Part& part, std::string& name, unsigned& n);

}  // namespace kb

#endif
