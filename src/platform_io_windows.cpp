// Descriptor I/O and console output on Windows (the C runtime's descriptor
// calls). The data files are opened in binary mode; standard output stays in
// text mode, so each line feed reaches the console or a redirected file as CR LF.
#include <cstdio>

#include <io.h>

#include "platform.hpp"

int platform_read(int fd, unsigned char* buffer, int n) {
    return _read(fd, buffer, static_cast<unsigned>(n));
}

int platform_write(int fd, const unsigned char* buffer, int n) {
    return _write(fd, buffer, static_cast<unsigned>(n));
}

void platform_print_offset(const char* format, long long offset) {
    // Built with the MinGW ANSI printf, which prints %lld in full.
    std::printf(format, offset);
}
