// The floor of the benchmarks: the least a converter must do, with no record
// parsed. It reads 512 KiB at a time into one buffer, copies what it read with
// one memcpy into a second buffer and writes that with one write.
//   floor_copy INPUT OUTPUT   (OUTPUT is created or truncated; a FIFO is opened for writing)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t BLOCK = std::size_t{512} * 1024;
alignas(4096) unsigned char in[BLOCK];
alignas(4096) unsigned char out[BLOCK];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor_copy INPUT OUTPUT\n");
        return 2;
    }
    int input = open(argv[1], O_RDONLY);
    int output = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (input < 0 || output < 0) {
        std::perror("floor_copy");
        return 1;
    }
    for (;;) {
        ssize_t n = read(input, in, BLOCK);
        if (n < 0) {
            std::perror("floor_copy");
            return 1;
        }
        if (n == 0) {
            break;
        }
        std::memcpy(out, in, static_cast<std::size_t>(n));
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(output, out + done, static_cast<std::size_t>(n - done));
            if (w <= 0) {
                std::perror("floor_copy");
                return 1;
            }
            done += w;
        }
    }
    return close(output) == 0 && close(input) == 0 ? 0 : 1;
}
