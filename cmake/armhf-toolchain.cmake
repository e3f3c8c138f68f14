# Cross-compilation for 32-bit ARM Linux (Debian armhf) with the GNU cross
# toolchain; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes every ABI change of argument passing since GCC 7.1 on ARM; none
# concerns code built with one compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Debian installs armhf libraries under the multiarch directories of /usr.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The armhf C library and loader come from multiarch (libc6:armhf), so
# qemu-arm needs no separate sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
