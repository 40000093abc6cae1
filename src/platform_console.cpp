// Console output, the same on POSIX and Windows. On Windows the build takes
// the MinGW ANSI printf, which prints %lld in full.
#include <cstdarg>
#include <cstdio>

#include "platform.hpp"

void platform_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Each line is written out as it is printed, so that a run stopped by a
    // signal still leaves every line printed so far, the banner first.
    std::fflush(stdout);
}
