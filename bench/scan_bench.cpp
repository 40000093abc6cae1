// The in-memory record scan and compaction, per mix: ns per record and bytes
// per second, over an input block of the tool's read size. Long records are
// only pointed at (they are written straight from the input); short ones are
// copied together.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "record_scan.hpp"
#include "record_mix.hpp"

namespace {

void scan(benchmark::State& state, const char* name) {
    RecordMix mix{name, 20261218};
    std::vector<unsigned char> in;
    std::int64_t records = 0;
    std::size_t data = 0;
    while (in.size() < std::size_t{256} * 1024) {
        data += mix.append_record(in);
        ++records;
    }
    std::vector<unsigned char> out(in.size());
    std::vector<PlatformPart> parts(256);

    // The block holds complete records only: a scan that does not take them
    // all, or loses data bytes, measures nothing worth reporting.
    std::size_t checked_pos = 0;
    std::size_t checked_data = 0;
    ScanResult check;
    do {
        checked_pos += scan_records(in.data() + checked_pos, in.size() - checked_pos, out.data(), parts.data(),
                                    static_cast<int>(parts.size()), &check);
        checked_data += check.data;
    } while (check.stop == SCAN_BATCH_FULL);
    if (checked_pos != in.size() || checked_data != data || check.stop != SCAN_NEEDS_INPUT) {
        state.SkipWithError("the scan did not take every record of the block");
        return;
    }
    state.counters["data_bytes"] = static_cast<double>(checked_data);

    for (auto _ : state) {
        // One block, batch after batch, as the copy stage scans it.
        std::size_t pos = 0;
        ScanResult scan;
        do {
            pos += scan_records(in.data() + pos, in.size() - pos, out.data(), parts.data(),
                                static_cast<int>(parts.size()), &scan);
            benchmark::DoNotOptimize(parts.data());
            benchmark::ClobberMemory();
        } while (scan.stop == SCAN_BATCH_FULL);
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
    // Seconds per record, shown with an SI prefix ("8.1n" is 8.1 ns).
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same scan as the tool meets it: a block of the tool's read size, with
// the cache holding what the kernel's read and write of the last block
// brought in rather than this block's output area. Between blocks (outside
// the timing) other memory of the size of the core's caches is written.
void scan_after_io(benchmark::State& state, const char* name) {
    RecordMix mix{name, 20261218};
    std::vector<unsigned char> in;
    std::int64_t records = 0;
    while (in.size() < std::size_t{512} * 1024) {
        mix.append_record(in);
        ++records;
    }
    std::vector<unsigned char> out(in.size());
    std::vector<unsigned char> other(std::size_t{4} * 1024 * 1024);
    std::vector<PlatformPart> parts(256);
    unsigned char fill = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(other.data(), ++fill, other.size());
        benchmark::ClobberMemory();
        state.ResumeTiming();
        std::size_t pos = 0;
        ScanResult scan;
        do {
            pos += scan_records(in.data() + pos, in.size() - pos, out.data(), parts.data(),
                                static_cast<int>(parts.size()), &scan);
            benchmark::DoNotOptimize(parts.data());
            benchmark::ClobberMemory();
        } while (scan.stop == SCAN_BATCH_FULL);
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

BENCHMARK_MAIN();
