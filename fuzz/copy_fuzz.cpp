// libFuzzer target: the copy stage against the reference model, over short
// reads, short writes, a failing read and an output that fills up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why = differential_check(data, size);
    if (!why.empty()) {
        std::fputs(why.c_str(), stderr);
        std::abort();
    }
    return 0;
}
