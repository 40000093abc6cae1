// A named-pipe server of the end-to-end tests (Windows). It creates the pipe
// \\.\pipe\NAME, prints "ready" on standard output once the pipe exists,
// waits for one client, and then, as MODE says:
//   disconnect  writes the client the bytes of DATAFILE in small uneven
//               pieces, waits until the client has read everything
//               (FlushFileBuffers), then cuts the connection with
//               DisconnectNamedPipe;
//   close       writes them the same way, then closes its handle as soon as
//               the last byte is in the pipe, the bytes not yet read left to
//               the client;
//   read        serves a pipe for reading only (PIPE_ACCESS_INBOUND): reads
//               what the client writes into the new file DATAFILE, until the
//               client closes its end, or, given COUNT, exactly COUNT bytes,
//               after which it closes its handle and leaves. That pipe has no
//               buffer, so the client's writes end only once read.
// Usage: pipe_server NAME disconnect|close|read DATAFILE [COUNT]. Exits with 0
// when every step succeeded, 1 otherwise (the failing step on standard error).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "pipe_server: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

unsigned char data[64 * 1024];

// Writes the bytes of the open file into the pipe in small uneven pieces.
int serve(HANDLE pipe, HANDLE file) {
    static const DWORD sizes[] = {1, 1, 3, 7, 2, 100, 1, 500, 4096};
    unsigned piece = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, data, sizeof data, &got, nullptr)) {
            return fail("reading the data file");
        }
        if (got == 0) {
            return 0;
        }
        for (DWORD pos = 0; pos < got;) {
            DWORD n = sizes[piece++ % (sizeof sizes / sizeof sizes[0])];
            if (n > got - pos) {
                n = got - pos;
            }
            DWORD put = 0;
            if (!WriteFile(pipe, data + pos, n, &put, nullptr) || put == 0) {
                return fail("WriteFile");
            }
            pos += put;
        }
    }
}

// Reads what the client writes into the open file: everything, until the
// client closes its end, or exactly count bytes when count is not negative.
int take(HANDLE pipe, HANDLE file, long long count) {
    long long total = 0;
    while (count < 0 || total < count) {
        DWORD want = sizeof data;
        if (count >= 0 && count - total < static_cast<long long>(want)) {
            want = static_cast<DWORD>(count - total);
        }
        DWORD got = 0;
        if (!ReadFile(pipe, data, want, &got, nullptr)) {
            if (count < 0 && GetLastError() == ERROR_BROKEN_PIPE) {
                break;
            }
            return fail("reading the pipe");
        }
        DWORD put = 0;
        if (!WriteFile(file, data, got, &put, nullptr) || put != got) {
            return fail("writing the data file");
        }
        total += got;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc >= 4 ? argv[2] : "";
    bool reading = std::strcmp(mode, "read") == 0;
    if (!(argc == 4 && (std::strcmp(mode, "disconnect") == 0 || std::strcmp(mode, "close") == 0)) &&
        !(reading && (argc == 4 || argc == 5))) {
        std::fprintf(stderr, "usage: pipe_server NAME disconnect|close|read DATAFILE [COUNT]\n");
        return 2;
    }
    bool disconnect = std::strcmp(mode, "disconnect") == 0;
    long long count = argc == 5 ? std::atoll(argv[4]) : -1;
    char name[MAX_PATH];
    if (std::snprintf(name, sizeof name, "\\\\.\\pipe\\%s", argv[1]) >= static_cast<int>(sizeof name)) {
        std::fprintf(stderr, "pipe_server: name too long\n");
        return 2;
    }
    HANDLE file = reading ? CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)
                          : CreateFileA(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail("opening the data file");
    }
    // Small pipe buffers, so that the client's reads come back short and the
    // writes wait for it; none at all for a pipe that is read.
    HANDLE pipe =
        reading ? CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr)
                : CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return fail("CreateNamedPipe");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        return fail("ConnectNamedPipe");
    }
    int status = reading ? take(pipe, file, count) : serve(pipe, file);
    if (status != 0) {
        return status;
    }
    if (!CloseHandle(file)) {
        return fail("closing the data file");
    }
    if (disconnect) {
        if (!FlushFileBuffers(pipe)) {
            return fail("FlushFileBuffers");
        }
        if (!DisconnectNamedPipe(pipe)) {
            return fail("DisconnectNamedPipe");
        }
    }
    if (!CloseHandle(pipe)) {
        return fail("CloseHandle");
    }
    return 0;
}
