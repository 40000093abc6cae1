# Cross-build for 32-bit ARM Linux with the hard-float ABI (Debian's armhf:
# ARMv7-A, VFPv3-D16, clang's default for this triple): clang and Debian's
# armhf cross libraries, statically linked, run by qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KORVANDEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/clang-linux-cross.cmake)
