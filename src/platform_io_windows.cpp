// Descriptor I/O on Windows (the C runtime's descriptor calls). The data
// files are opened in binary mode; standard output stays in text mode, so each
// line feed reaches the console or a redirected file as CR LF.
#include <cstddef>
#include <cstdio>

#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include "platform.hpp"

int platform_read(int fd, unsigned char* buffer, int n) {
    // A pipe whose writer has gone ends the input, whichever way it went: its
    // handle closed (ERROR_BROKEN_PIPE, which the runtime itself reads as the
    // end) or its server's DisconnectNamedPipe (ERROR_PIPE_NOT_CONNECTED). The
    // runtime leaves the system's error in _doserrno.
    _doserrno = 0;
    int got = _read(fd, buffer, static_cast<unsigned>(n));
    if (got < 0 && (_doserrno == ERROR_BROKEN_PIPE || _doserrno == ERROR_PIPE_NOT_CONNECTED)) {
        return 0;
    }
    return got;
}

namespace {

// The most a write to a pipe asks for. A write to a named pipe whose reader
// leaves fails having reported nothing of what the reader took, so a pipe is
// written in pieces: what its reader holds beyond what the writes reported is
// less than a piece.
constexpr std::size_t PIPE_PIECE = 4096;

// The descriptor last written to and whether it is a pipe: a run writes to
// one output, whose type is asked for once.
int typed_fd = -1;
bool typed_pipe = false;

bool is_pipe(int fd) {
    if (fd != typed_fd) {
        typed_fd = fd;
        typed_pipe = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_PIPE;
    }
    return typed_pipe;
}

}  // namespace

int platform_write_parts(int fd, const PlatformPart* parts, int count) {
    // No gathered writes: the first part only, or a piece of it for a pipe,
    // which the caller takes as a short write. The copy stage gives a single
    // part here.
    if (count < 1) {
        return 0;
    }
    std::size_t length = parts[0].length;
    if (length > PIPE_PIECE && is_pipe(fd)) {
        length = PIPE_PIECE;
    }
    return _write(fd, parts[0].data, static_cast<unsigned>(length));
}

int platform_cut_back(int fd, long long length) {
    // With the handle and 64-bit sizes: the runtime's _chsize takes a 32-bit
    // length.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
        return PLATFORM_CUT_NOT_FILE;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        return PLATFORM_CUT_FAILED;
    }
    if (size.QuadPart > length) {
        LARGE_INTEGER at;
        at.QuadPart = length;
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
            return PLATFORM_CUT_FAILED;
        }
    }
    if (_lseeki64(fd, length, SEEK_SET) != length) {
        return PLATFORM_CUT_FAILED;
    }
    return PLATFORM_CUT_FILE;
}

bool platform_flush(int) {
    // Disk files are not flushed: closing them reports what the system defers.
    return true;
}
