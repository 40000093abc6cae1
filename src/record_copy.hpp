// Copy stage of KORVANDEL: turns a stream of length-prefixed records into the
// records' data, and the run status values that the whole tool reports.
#pragma once

#include <cstddef>

#include "platform.hpp"

// Run status values. The run status starts at 0; the first failure sets it.
constexpr int RUN_STATUS_OK = 0;         // every record copied, input ended at a record boundary
constexpr int RUN_STATUS_USAGE = -1;     // the argument vector did not have exactly 3 entries
constexpr int RUN_STATUS_OPEN = -2;      // the input or the output failed to open
constexpr int RUN_STATUS_SYNTAX = -3;    // the input ends inside a length field
constexpr int RUN_STATUS_RECORD = -4;    // a length field exceeds 4096, or a record's data is cut short
constexpr int RUN_STATUS_IO = -5;        // reading the input or writing the output failed

// The largest record accepted, in data bytes.
constexpr int MAX_RECORD_LENGTH = 4096;

// Console messages; each takes the input offset.
#define MSG_SYNTAX "Erreur de syntaxe \xE0 %lld \n"
#define MSG_OVERSIZED "Erreur de d\xE9passement \xE0 %lld \n"
#define MSG_TRUNCATED "Erreur d'article tronqu\xE9 \xE0 %lld \n"
#define MSG_READ_FAILED "Erreur de lecture \xE0 %lld \n"
#define MSG_WRITE_FAILED "Erreur d'\xE9" "criture \xE0 %lld \n"

// Copies the data of every record of input_fd to output_fd, reports the first
// fault on the console with its input offset, and returns the run status:
// RUN_STATUS_OK, RUN_STATUS_SYNTAX, RUN_STATUS_RECORD or RUN_STATUS_IO.
// Neither descriptor is opened or closed here.
int copy_stage(int input_fd, int output_fd);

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
// max_parts parts are taken. Returns the number of input bytes consumed.
std::size_t scan_records(const unsigned char* in, std::size_t have, unsigned char* out, PlatformPart* parts,
                         int max_parts, ScanResult* result);
