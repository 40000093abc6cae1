// Descriptor I/O and console output on POSIX systems.
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "platform.hpp"

int platform_read(int fd, unsigned char* buffer, int n) {
    for (;;) {
        ssize_t r = read(fd, buffer, static_cast<std::size_t>(n));
        if (r >= 0) {
            return static_cast<int>(r);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int platform_write(int fd, const unsigned char* buffer, int n) {
    for (;;) {
        ssize_t r = write(fd, buffer, static_cast<std::size_t>(n));
        if (r >= 0) {
            return static_cast<int>(r);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void platform_print_offset(const char* format, long long offset) {
    std::printf(format, offset);
}
