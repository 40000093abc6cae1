// Descriptor I/O and console output on Windows (the C runtime's descriptor
// calls). The data files are opened in binary mode; standard output stays in
// text mode, so each line feed reaches the console or a redirected file as CR LF.
#include <cstdio>

#include <io.h>

#include "platform.hpp"

int platform_read(int fd, unsigned char* buffer, int n) {
    return _read(fd, buffer, static_cast<unsigned>(n));
}

int platform_write_parts(int fd, const PlatformPart* parts, int count) {
    // No gathered writes: the first part only, which the caller takes as a
    // short write. The copy stage gives a single part here.
    if (count < 1) {
        return 0;
    }
    return _write(fd, parts[0].data, static_cast<unsigned>(parts[0].length));
}

void platform_print_offset(const char* format, long long offset) {
    // Built with the MinGW ANSI printf, which prints %lld in full.
    std::printf(format, offset);
}
