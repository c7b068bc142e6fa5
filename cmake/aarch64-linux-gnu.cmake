# Cross-builds for 64-bit ARM Linux with Debian's aarch64-linux-gnu GCC (g++-aarch64-linux-gnu),
# against Debian's arm64 CPython unpacked into a root of its own (tools/get-python X.Y --arch arm64
# --root), and runs what it builds under QEMU's user emulation:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DQUORVANIX_TARGET_ROOT=ROOT
#         [-DQUORVANIX_QEMU_RUN=path/to/qemu-run] ...
# QUORVANIX_QEMU_RUN is the launcher built from tools/emulated/qemu-run.c; without it the emulator
# is QEMU alone, which is enough to build but not for a test whose child starts the test binary
# again (the death tests), since this machine's kernel runs no aarch64 binary by itself.
#
# The compiler keeps its own arm64 glibc (bookworm's, 2.36), whatever the root's is: what the
# module links against decides the manylinux tag. The root gives CPython's headers and, for the
# tests that embed an interpreter, its libpython.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Try-compile projects read this file again and see only what is forwarded to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANIX_TARGET_ROOT QUORVANIX_QEMU_RUN)
if(NOT QUORVANIX_TARGET_ROOT)
  message(FATAL_ERROR "QUORVANIX_TARGET_ROOT is not set: the root of an arm64 CPython "
                      "(tools/get-python X.Y --arch arm64 --root)")
endif()
set(quorvanix_root "${QUORVANIX_TARGET_ROOT}")

find_program(QUORVANIX_QEMU qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUORVANIX_QEMU)
  message(FATAL_ERROR "qemu-aarch64-static not found: install Debian's qemu-user-static")
endif()
if(QUORVANIX_QEMU_RUN)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANIX_QEMU_RUN};${QUORVANIX_QEMU};${quorvanix_root}")
else()
  # The CPU model is the launcher's (tools/kinds says why).
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANIX_QEMU};-cpu;max,pauth-impdef=on;-L;${quorvanix_root}")
endif()

# FindPython asks the root's own interpreter (through the emulator, policy CMP0190 set in
# CMakeLists.txt) for its version, SOABI and paths, and looks for the headers and libpython it names under the root, never on the host.
if(NOT Python_EXECUTABLE)
  file(GLOB quorvanix_python LIST_DIRECTORIES false "${quorvanix_root}/usr/bin/python3.[0-9]*")
  list(FILTER quorvanix_python INCLUDE REGEX "/python3\\.[0-9]+$")
  set(Python_EXECUTABLE "${quorvanix_python}" CACHE FILEPATH "arm64 CPython of the root")
endif()
set(CMAKE_FIND_ROOT_PATH "${quorvanix_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libpython's own libraries (libz, libexpat, ...) are found where the root has them when a test
# binary links it; nothing of the root is linked otherwise.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${quorvanix_root}/usr/lib/aarch64-linux-gnu")
