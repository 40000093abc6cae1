// Copy stage of KORVANDEL: turns a stream of length-prefixed records into the
// records' data, and the run status values that the whole tool reports.
#pragma once

#include <cstddef>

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

// Scans the complete records at the start of in[0, have): copies their data,
// one record after the other, to out (which may not overlap in), and stops
// before the first record that is incomplete or whose length field exceeds
// MAX_RECORD_LENGTH. Returns the number of input bytes consumed; *out_length
// receives the number of data bytes copied and *oversized is set to 1 when the
// scan stopped on an oversized length field (at in + consumed), else 0.
std::size_t scan_records(const unsigned char* in, std::size_t have, unsigned char* out,
                         std::size_t* out_length, int* oversized);
