// A reference model of the record copy: one record at a time, a 2-byte read
// then the record's data, over an in-memory input. Deliberately plain and
// independent of the production code.
#pragma once

#include <string>

struct ModelResult {
    std::string output;
    std::string console;
    int status;
};

// read_fail_offset: a read at that input position fails (-1: never); reads
// before it deliver the bytes up to it. write_capacity: the output takes that
// many bytes and then fails (-1: unbounded); the output, a regular file, is
// then cut back to the records written whole.
ModelResult model_copy(const std::string& input, long long read_fail_offset = -1, long long write_capacity = -1);
