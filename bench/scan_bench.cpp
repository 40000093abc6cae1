// The in-memory record scan and compaction, per mix: ns per record and bytes
// per second, over an input block of the tool's read size. Long records are
// only pointed at (they are written straight from the input); short ones are
// copied together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "record_scan.hpp"
#include "record_mix.hpp"

namespace {

// A block of complete records of the mix, at least size bytes.
struct Block {
    std::vector<unsigned char> in;
    std::int64_t records = 0;
    std::size_t data = 0;  // data bytes of its records
};

Block make_block(const char* name, std::size_t size) {
    RecordMix mix{name, 20261218};
    Block b;
    while (b.in.size() < size) {
        b.data += mix.append_record(b.in);
        ++b.records;
    }
    return b;
}

// Scans the block batch after batch, as the copy stage does. Returns the
// bytes consumed; *data takes the data bytes of the batches.
std::size_t scan_block(const Block& b, std::vector<unsigned char>& out, std::vector<PlatformPart>& parts,
                       std::size_t* data, int* stop) {
    std::size_t pos = 0;
    ScanResult scan;
    do {
        pos += scan_records(b.in.data() + pos, b.in.size() - pos, out.data(), parts.data(),
                            static_cast<int>(parts.size()), &scan);
        *data += scan.data;
        benchmark::DoNotOptimize(parts.data());
        benchmark::ClobberMemory();
    } while (scan.stop == SCAN_BATCH_FULL);
    *stop = scan.stop;
    return pos;
}

// The block holds complete records only: a scan that does not take them all,
// or loses data bytes, measures nothing worth reporting.
bool scans_whole(benchmark::State& state, const Block& b, std::vector<unsigned char>& out,
                 std::vector<PlatformPart>& parts) {
    std::size_t data = 0;
    int stop = 0;
    if (scan_block(b, out, parts, &data, &stop) != b.in.size() || data != b.data || stop != SCAN_NEEDS_INPUT) {
        state.SkipWithError("the scan did not take every record of the block");
        return false;
    }
    state.counters["data_bytes"] = static_cast<double>(data);
    return true;
}

void report(benchmark::State& state, const Block& b) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.in.size()));
    // Seconds per record, shown with an SI prefix ("8.1n" is 8.1 ns).
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(b.records) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void scan(benchmark::State& state, const char* name) {
    Block b = make_block(name, std::size_t{256} * 1024);
    std::vector<unsigned char> out(b.in.size());
    std::vector<PlatformPart> parts(256);
    if (!scans_whole(state, b, out, parts)) {
        return;
    }
    std::size_t data = 0;
    int stop = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan_block(b, out, parts, &data, &stop));
    }
    report(state, b);
}

// The same scan as the tool meets it: a block of the tool's read size, with
// the cache holding what the kernel's read and write of the last block
// brought in rather than this block's output area. Between blocks (outside
// the timing) other memory of the size of the core's caches is written.
void scan_after_io(benchmark::State& state, const char* name) {
    Block b = make_block(name, std::size_t{512} * 1024);
    std::vector<unsigned char> out(b.in.size());
    std::vector<unsigned char> other(std::size_t{4} * 1024 * 1024);
    std::vector<PlatformPart> parts(256);
    if (!scans_whole(state, b, out, parts)) {
        return;
    }
    std::size_t data = 0;
    int stop = 0;
    unsigned char fill = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(other.data(), ++fill, other.size());
        benchmark::ClobberMemory();
        state.ResumeTiming();
        benchmark::DoNotOptimize(scan_block(b, out, parts, &data, &stop));
    }
    report(state, b);
}

// A long stream of the mix, taken block after block as the copy stage reads
// it: each block is copied into one input area (outside the timing, as the
// kernel's read would), the incomplete record at its end carried over to the
// next. The same block scanned again and again lets the branch predictor learn
// its lengths, which a real input never allows: here no block comes twice
// within the stream's 32 MiB.
void scan_stream(benchmark::State& state, const char* name) {
    constexpr std::size_t BLOCK = std::size_t{512} * 1024;
    Block b = make_block(name, std::size_t{32} * 1024 * 1024);
    std::vector<unsigned char> in(BLOCK + 8192);
    std::vector<unsigned char> out(in.size());
    std::vector<PlatformPart> parts(256);
    std::size_t at = 0;     // the stream's next byte to read
    std::size_t carry = 0;  // bytes carried over at the start of the input area
    std::size_t data = 0;
    double bytes = 0;  // bytes read into the input area
    for (auto _ : state) {
        state.PauseTiming();
        if (at == b.in.size()) {
            at = 0;
            carry = 0;
        }
        std::size_t n = std::min(BLOCK, b.in.size() - at);
        std::memcpy(in.data() + carry, b.in.data() + at, n);
        at += n;
        bytes += static_cast<double>(n);
        std::size_t have = carry + n;
        benchmark::ClobberMemory();
        state.ResumeTiming();
        std::size_t pos = 0;
        ScanResult scan;
        do {
            pos += scan_records(in.data() + pos, have - pos, out.data(), parts.data(), static_cast<int>(parts.size()),
                                &scan);
            data += scan.data;
            benchmark::DoNotOptimize(parts.data());
            benchmark::ClobberMemory();
        } while (scan.stop == SCAN_BATCH_FULL);
        state.PauseTiming();
        std::memmove(in.data(), in.data() + pos, have - pos);
        carry = have - pos;
        state.ResumeTiming();
    }
    // The blocks scanned hold the stream's records in proportion to their bytes.
    double per_byte = static_cast<double>(b.records) / static_cast<double>(b.in.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["per_record"] =
        benchmark::Counter(bytes * per_byte, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(data);
}

}  // namespace

BENCHMARK_CAPTURE(scan, records_80, "80");
BENCHMARK_CAPTURE(scan, records_uniform, "uniform");
BENCHMARK_CAPTURE(scan, records_4096, "4096");
BENCHMARK_CAPTURE(scan, records_short, "short");

// Only mixes of many records to a block: the pause between blocks costs about
// a microsecond, which would swamp the figure of a block of a few hundred.
BENCHMARK_CAPTURE(scan_after_io, records_80, "80");
BENCHMARK_CAPTURE(scan_after_io, records_short, "short");

BENCHMARK_CAPTURE(scan_stream, records_80, "80");
BENCHMARK_CAPTURE(scan_stream, records_uniform, "uniform");
BENCHMARK_CAPTURE(scan_stream, records_short, "short");

BENCHMARK_MAIN();
