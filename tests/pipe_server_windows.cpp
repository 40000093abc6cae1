// A named-pipe server of the end-to-end tests (Windows). It creates the pipe
// \\.\pipe\NAME, prints "ready" on standard output once the pipe exists, waits
// for one client, writes it the bytes of DATAFILE in small uneven pieces, then
// ends the connection one of two ways:
//   disconnect  waits until the client has read everything (FlushFileBuffers),
//               then cuts the connection with DisconnectNamedPipe;
//   close       closes its handle as soon as the last byte is in the pipe,
//               the bytes not yet read left to the client.
// Usage: pipe_server NAME disconnect|close DATAFILE. Exits with 0 when every
// step succeeded, 1 otherwise (the failing step on standard error).
#include <cstdio>
#include <cstring>

#include <windows.h>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "pipe_server: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

unsigned char data[64 * 1024];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[2], "disconnect") != 0 && std::strcmp(argv[2], "close") != 0)) {
        std::fprintf(stderr, "usage: pipe_server NAME disconnect|close DATAFILE\n");
        return 2;
    }
    bool disconnect = std::strcmp(argv[2], "disconnect") == 0;
    char name[MAX_PATH];
    if (std::snprintf(name, sizeof name, "\\\\.\\pipe\\%s", argv[1]) >= static_cast<int>(sizeof name)) {
        std::fprintf(stderr, "pipe_server: name too long\n");
        return 2;
    }
    HANDLE file = CreateFileA(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail("opening the data file");
    }
    // Small pipe buffers, so that the client's reads come back short and the
    // writes wait for it.
    HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return fail("CreateNamedPipe");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        return fail("ConnectNamedPipe");
    }

    static const DWORD sizes[] = {1, 1, 3, 7, 2, 100, 1, 500, 4096};
    unsigned piece = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, data, sizeof data, &got, nullptr)) {
            return fail("reading the data file");
        }
        if (got == 0) {
            break;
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
    CloseHandle(file);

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
