# The common part of the cross-builds for other Linux processors: clang with
# --target=KORVANDEL_CROSS_TRIPLE and Debian's cross libraries of that triple
# (libc6-dev-ARCH-cross, libstdc++-12-dev-ARCH-cross, libgcc-12-dev-ARCH-cross)
# and binutils-TRIPLE for the linker; no gcc cross-compiler, which Debian
# would not install beside g++-multilib. The executable is linked statically,
# so that qemu-user runs it without a sysroot.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${KORVANDEL_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${KORVANDEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
