// What differs between POSIX and Windows: opening the two data files with the
// same-file guard (the largest part, which tells what holds a file's data),
// the standard descriptors, and descriptor I/O.
#pragma once

#include "platform_part.hpp"

// --- Descriptor I/O (platform_io_*.cpp) and console output (platform_console.cpp) ---
//
// The tests' fake I/O (tests/fake_io.cpp) replaces every function of this
// section at link time, in place of the korvandel_io library: platform_read,
// platform_write_parts, platform_print, platform_cut_back and platform_flush.

// Reads up to n bytes with a single request, retrying one interrupted by a
// signal. Returns the count delivered, 0 at end of input, -1 on failure.
int platform_read(int fd, unsigned char* buffer, int n);

// The most parts one write request gathers (POSIX writev, within the system's
// IOV_MAX); 1 where a write request takes the first part only.
#ifdef _WIN32
constexpr int PLATFORM_WRITE_PARTS = 1;
#else
constexpr int PLATFORM_WRITE_PARTS = 256;
#endif
constexpr bool PLATFORM_GATHERED_WRITES = PLATFORM_WRITE_PARTS > 1;

// Writes the parts, in order, with a single request that takes at most
// PLATFORM_WRITE_PARTS of them, retrying one interrupted by a signal. Returns
// the count written (possibly fewer than all, as for parts not taken) or -1.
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

// What platform_cut_back found the output to be.
constexpr int PLATFORM_CUT_FILE = 1;      // a regular (disk) file, cut back
constexpr int PLATFORM_CUT_NOT_FILE = 0;  // a pipe or a device, left as it is
constexpr int PLATFORM_CUT_FAILED = -1;   // cutting back failed

// Cuts the output back to length bytes when it is a regular (disk) file, and
// places its write position there, so that the next write continues at that
// length; pipes and devices are left as they are (what their reader took
// cannot be taken back).
int platform_cut_back(int fd, long long length);

// Writes out what the system still holds of an output that is a block
// device, whose write-back can fail after every write succeeded; other
// outputs are left as they are. Returns false when that failed.
bool platform_flush(int fd);

// --- Files and process set-up (platform_posix.cpp, platform_windows.cpp) ---

// Prepares the process before anything is printed or opened: standard
// descriptors that are closed are opened on the null device, so that no data
// file can ever take descriptor 0, 1 or 2; on POSIX, SIGPIPE and SIGXFSZ are
// ignored, so that a write to a pipe whose reader has gone, or past the
// file-size limit, fails as a write (and is reported) instead of ending the
// process. Returns false when the null device could not be had: the run must
// then open no file.
bool platform_start();

// A path as the command line gives it. On POSIX a path is bytes, and the
// entry is main. On Windows it is UTF-16: the entry is wmain, whose argument
// vector the C runtime splits from the wide command line by the rules it
// splits the narrow one with (blanks and tabs outside double quotes, the
// quotes removed), so that a name in any script reaches the opens whole.
#ifdef _WIN32
using PlatformPathChar = wchar_t;
#else
using PlatformPathChar = char;
#endif

// Opens an existing file for reading only, in binary mode. A directory is
// refused. Returns the descriptor or -1.
int platform_open_input(const PlatformPathChar* path);

// Opens the output for reading and writing in binary mode, creating it if
// needed (read and write permission), then truncates it to length 0. A FIFO is
// opened for writing only, and the open waits for its reader; on Windows, a
// named pipe that refuses reading is opened for writing only. The output is
// refused, untouched, when it holds the same data as input_fd (the same file
// by name, hard link or symbolic link; on Linux also a loop device and the
// file under it, a file and the block device or image its file system lies
// on, or a file and its overlay or FUSE mirror) or as standard
// output, or when it is a pipe or FIFO that any descriptor of the process
// reads; a character device, which holds no data, is never refused. input_fd must be
// the open input: the output is opened only once the input is, and without it
// nothing is opened or created. Returns the descriptor or -1.
int platform_open_output(const PlatformPathChar* path, int input_fd);

// Room for a path as the console shows it (platform_console_path). On Windows:
// the longest command line, 32767 UTF-16 units, at 3 bytes each, the most
// one unit takes in an ANSI code page (UTF-8), and the terminating zero.
#ifdef _WIN32
constexpr int PLATFORM_CONSOLE_PATH_SIZE = 3 * 32767 + 1;
#else
constexpr int PLATFORM_CONSOLE_PATH_SIZE = 1;
#endif

// The path as the console shows it, as a string of bytes. On POSIX the path
// itself (buffer is not used). On Windows the path converted into buffer (size
// bytes) to the ANSI code page as the system converts the command line for
// the narrow argument vector, with its best-fit mapping: a name the code page
// holds shows as it is, one it cannot hold as the narrow vector shows it. The
// buffer has room for the longest path a command line can hold (one that
// would not fit shows empty).
const char* platform_console_path(const PlatformPathChar* path, char* buffer, int size);

// Closes a descriptor. Returns false when closing failed, which for an output
// can report a write that the file system deferred and then lost.
bool platform_close(int fd);
