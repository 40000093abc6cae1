// Descriptor I/O on Windows (the C runtime's descriptor calls). The data
// files are opened in binary mode; standard output stays in text mode, so each
// line feed reaches the console or a redirected file as CR LF.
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

int platform_write_parts(int fd, const PlatformPart* parts, int count) {
    // No gathered writes: the first part only, which the caller takes as a
    // short write. The copy stage gives a single part here.
    if (count < 1) {
        return 0;
    }
    return _write(fd, parts[0].data, static_cast<unsigned>(parts[0].length));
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
