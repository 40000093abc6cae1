// The record scan inside the copy stage: from the bytes read, the batch of
// complete records to write. Used by the copy stage, its tests and its
// benchmark.
#pragma once

#include <cstddef>

#include "platform_part.hpp"

// The largest record accepted, in data bytes.
constexpr int MAX_RECORD_LENGTH = 4096;

// The value of a record's 2-byte big-endian length field.
inline unsigned record_length(const unsigned char* field) {
    return (static_cast<unsigned>(field[0]) << 8) | field[1];
}

// Why a scan stopped.
constexpr int SCAN_NEEDS_INPUT = 0;  // the rest is an incomplete record, or nothing
constexpr int SCAN_OVERSIZED = 1;    // at a length field that exceeds MAX_RECORD_LENGTH
constexpr int SCAN_BATCH_FULL = 2;   // max_parts parts are taken; more complete records may follow

struct ScanResult {
    int stop;          // SCAN_NEEDS_INPUT, SCAN_OVERSIZED or SCAN_BATCH_FULL
    int parts;         // parts filled in
    std::size_t data;  // data bytes in those parts
};

// Scans the complete records at the start of in[0, have) into a batch: parts
// that, written in order, give their data. Long records are parts of their
// own that point into in; shorter ones are copied to out (which holds up to
// have bytes and may not overlap in), consecutive ones sharing a part. Stops
// before the first incomplete record, at an oversized length field, or when
// max_parts parts are taken. No byte at or past in[have] is read, and none at
// or past out[have] is written. Returns the number of input bytes consumed.
std::size_t scan_records(const unsigned char* in, std::size_t have, unsigned char* out, PlatformPart* parts,
                         int max_parts, ScanResult* result);
