// Copy stage of KORVANDEL: turns a stream of length-prefixed records into the
// records' data, and the run status values that the whole tool reports.
#pragma once

// Run status values. The run status starts at 0; the first failure sets it.
constexpr int RUN_STATUS_OK = 0;       // every record copied, input ended at a record boundary
constexpr int RUN_STATUS_USAGE = -1;   // the argument vector did not have exactly 3 entries
constexpr int RUN_STATUS_OPEN = -2;    // the input or the output failed to open
constexpr int RUN_STATUS_SYNTAX = -3;  // the input ends inside a length field
constexpr int RUN_STATUS_RECORD = -4;  // a length field exceeds 4096, or a record's data is cut short
constexpr int RUN_STATUS_IO = -5;      // reading the input or writing the output failed

// Copies the data of every record of input_fd to output_fd, reports the first
// fault on the console with its input offset, and returns the run status:
// RUN_STATUS_OK, RUN_STATUS_SYNTAX, RUN_STATUS_RECORD or RUN_STATUS_IO. After
// a whole copy, *end_offset (when given) is the input's size. Neither
// descriptor is opened or closed here.
int copy_stage(int input_fd, int output_fd, long long* end_offset = nullptr);

// Reports a failed write of the output found at that input offset, and
// returns RUN_STATUS_IO: also for one that only closing the output reveals.
int report_write_failure(long long offset);
