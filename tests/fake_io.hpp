// A test version of the platform's descriptor I/O and console output, linked in
// place of the real one: an in-memory input and output whose reads and writes
// can be made short or made to fail at a chosen point.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct FakeIo {
    std::string input;
    std::vector<int> read_sizes;      // most bytes each read delivers, in turn (cycled; each >= 1)
    long long read_fail_offset = -1;  // a read at this input position fails; none before it goes past
    int read_fail_call = -1;          // this read call (counting from 0) fails

    std::vector<int> write_sizes;   // most bytes each write takes, in turn (cycled; each >= 1)
    long long write_capacity = -1;  // the output holds this many bytes; writes past them fail
    bool all_or_nothing = false;    // a write that does not fit in the capacity writes nothing and fails
    int write_fail_call = -1;       // this write call (counting from 0) fails,
    int write_fail_count = -1;      // and so many from it on (-1: every later one)
    bool regular = true;            // a regular file, which a failed write cuts back; else a pipe
    bool cut_fails = false;         // cutting the regular file back fails
    bool flush_fails = false;       // writing out the output at the end fails

    std::size_t read_pos = 0;
    int reads = 0;
    int writes = 0;
    std::string output;          // what reached the output: a regular file's bytes
    std::size_t output_pos = 0;  // where the next write lands, as a file's position: writes move it
                                 // on, a cut-back sets it (past the end, a write leaves a hole of zeros)
    std::string console;
};

// The state the fake descriptor calls act on; tests assign a fresh FakeIo.
extern FakeIo fake_io;
