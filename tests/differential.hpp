// Runs the copy stage (over the fake descriptor I/O) and the reference model on
// the same input and I/O faults, and tells where they differ.
#pragma once

#include <cstddef>
#include <string>

// Decodes raw bytes into a record stream, a schedule of short reads and writes,
// and at most a read failure point and an output capacity:
//   byte 0      flags: 1 read fails at an offset, 2 the output fills up,
//               4 short reads follow the schedule, 8 writes are short,
//               16 a write that does not fit writes nothing (as on Windows),
//               32 the failure offset or capacity is scaled to the stream's size
//   bytes 1-2   the failure offset or capacity, big-endian, modulo the stream's size + 1
//               (with flag 32: that many 65536ths of the stream's size + 1, so
//               that it reaches every batch and every block of a long stream)
//   byte 3      schedule length (low 3 bits), then that many schedule bytes
//   the rest    the record stream
// Returns "" when the copy stage and the model agree on the output, the console
// text (message and offset) and the status; else what differs.
std::string differential_check(const unsigned char* data, std::size_t size);
