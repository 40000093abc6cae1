# Cross-build for 64-bit big-endian IBM Z Linux (s390x): clang and Debian's
# s390x cross libraries, statically linked, run by qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KORVANDEL_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/clang-linux-cross.cmake)
