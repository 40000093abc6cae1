// Reading a whole file in tests.
#pragma once

#include <cstdio>
#include <string>

// The file's bytes; empty when it cannot be opened.
inline std::string read_file(const std::string& path) {
    std::string b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            b.append(chunk, n);
        }
        std::fclose(f);
    }
    return b;
}
