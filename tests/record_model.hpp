// Record streams for the tests, the fuzz target and the benchmark generator: a
// builder, and a reference model of the record copy that reads one record at
// a time, a 2-byte read then the record's data, over an in-memory input.
// Deliberately plain and independent of the production code: it shares
// nothing with it.
#pragma once

#include <cstddef>
#include <string>

// The 2-byte big-endian length field of a record of that many data bytes. Any
// 16-bit value, so that oversized fields are built the same way.
inline std::string length_field(std::size_t length) {
    return {static_cast<char>(length >> 8 & 0xFF), static_cast<char>(length & 0xFF)};
}

// One record: its length field, then its data.
inline std::string record(const std::string& data) {
    return length_field(data.size()) + data;
}

// The console line of each fault, with the input offset it names.
std::string syntax_error(long long offset);  // the input ends inside a length field
std::string oversized(long long offset);     // a length field exceeds 4096
std::string truncated(long long offset);     // a record's data is cut short
std::string read_failed(long long offset);   // a read failed
std::string write_failed(long long offset);  // a write of the output failed

// Why the model stopped reading.
enum class ModelStop {
    end,           // the input ended at a record boundary
    length_cut,    // the input ended inside a length field
    oversized,     // a length field exceeds 4096
    data_cut,      // a record's data is cut short, by the end or a failed read
    read_failed,   // a read failed at a record boundary or inside a length field
    write_failed,  // the output did not take the record's data
};

struct ModelResult {
    std::string output;   // the data of the records copied
    std::string console;  // the error line, if any
    int status;
    ModelStop stop;
    std::size_t record_at;  // where the record it stopped at begins (at the end: the input's size)
};

// read_fail_offset: a read at that input position fails (-1: never); reads
// before it deliver the bytes up to it. write_capacity: the output takes that
// many bytes and then fails (-1: unbounded); the output, a regular file, is
// then cut back to the records written whole.
ModelResult model_copy(const std::string& input, long long read_fail_offset = -1, long long write_capacity = -1);
