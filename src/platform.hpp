// The thin layer over what differs between POSIX and Windows: opening the two
// data files, the same-file guard, the standard descriptors, and descriptor I/O.
#pragma once

#include <cstddef>

// --- Descriptor I/O (platform_io_*.cpp) and console output (platform_console.cpp) ---

// Reads up to n bytes with a single request, retrying one interrupted by a
// signal. Returns the count delivered, 0 at end of input, -1 on failure.
int platform_read(int fd, unsigned char* buffer, int n);

// One piece of a gathered write.
struct PlatformPart {
    const unsigned char* data;
    std::size_t length;
};

// Whether one write request can gather several parts (POSIX writev). Without
// it, a write request takes the first part only.
#ifdef _WIN32
constexpr bool PLATFORM_GATHERED_WRITES = false;
#else
constexpr bool PLATFORM_GATHERED_WRITES = true;
#endif

// Writes the parts, in order, with a single request, retrying one interrupted
// by a signal. Returns the count written (possibly fewer than all) or -1.
int platform_write_parts(int fd, const PlatformPart* parts, int count);

// Prints a console message to standard output, printf-style. The compiler
// checks each call's arguments against its format.
#if defined(__MINGW_PRINTF_FORMAT)
#define PLATFORM_PRINTF_FORMAT __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define PLATFORM_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define PLATFORM_PRINTF_FORMAT
#endif
void platform_print(const char* format, ...) PLATFORM_PRINTF_FORMAT;

// Shortens the output to length bytes when it is a regular (disk) file that is
// longer; pipes and devices are left as they are. Returns false when shortening
// failed.
bool platform_shorten(int fd, long long length);

// --- Files and process set-up (platform_posix.cpp, platform_windows.cpp) ---

// Prepares the process before anything is printed or opened: standard
// descriptors that are closed are opened on the null device, so that no data
// file can ever take descriptor 0, 1 or 2. Returns false when that failed: the
// run must then open no file.
bool platform_start();

// Opens an existing file for reading only, in binary mode. A directory is
// refused. Returns the descriptor or -1.
int platform_open_input(const char* path);

// Opens the output for reading and writing in binary mode, creating it if
// needed (read and write permission), then truncates it to length 0. A FIFO is
// opened for writing only, and the open waits for its reader. The output is
// refused, untouched, when it is the same file as input_fd (by name, hard link
// or symbolic link) or as standard output; a character device, which holds no
// data, is never refused. Returns the descriptor or -1.
int platform_open_output(const char* path, int input_fd);

// Closes a descriptor; the result is not examined.
void platform_close(int fd);
