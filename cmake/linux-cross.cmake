# Debian's GCC for QUORVANIX_TRIPLET against a CPython root of that architecture (tools/get-python
# --root), what it builds run under QEMU; the kind's values from tools/matrix.py:
#   -DQUORVANIX_TRIPLET=TRIPLET -DQUORVANIX_TARGET_ROOT=ROOT [-DQUORVANIX_QEMU_CPU=CPU]
#   [-DQUORVANIX_QEMU_RUN=LAUNCHER]
# Without the launcher (which holds the CPU itself), QEMU alone: enough to build, not for a test
# whose child starts the test binary again. The compiler keeps its own glibc, which decides the
# manylinux tag; the root gives CPython's headers and libpython.

# Try-compile projects read this file again and see only what is forwarded to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANIX_TRIPLET QUORVANIX_TARGET_ROOT
     QUORVANIX_QEMU_CPU QUORVANIX_QEMU_RUN)
foreach(required QUORVANIX_TRIPLET QUORVANIX_TARGET_ROOT)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set (cmake/linux-cross.cmake says how)")
  endif()
endforeach()
string(REGEX MATCH "^[^-]+" quorvanix_machine "${QUORVANIX_TRIPLET}")
set(quorvanix_root "${QUORVANIX_TARGET_ROOT}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${quorvanix_machine})
set(CMAKE_C_COMPILER ${QUORVANIX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVANIX_TRIPLET}-g++)

find_program(QUORVANIX_QEMU qemu-${quorvanix_machine}-static NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUORVANIX_QEMU)
  message(FATAL_ERROR "qemu-${quorvanix_machine}-static not found: install Debian's qemu-user-static")
endif()
if(QUORVANIX_QEMU_RUN)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANIX_QEMU_RUN};${QUORVANIX_QEMU};${quorvanix_root}")
elseif(QUORVANIX_QEMU_CPU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANIX_QEMU};-cpu;${QUORVANIX_QEMU_CPU};-L;${quorvanix_root}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANIX_QEMU};-L;${quorvanix_root}")
endif()

# FindPython asks the root's own interpreter, through the emulator (policy CMP0190, set in
# CMakeLists.txt), for its version, SOABI and paths, and looks for what it names under the root.
if(NOT Python_EXECUTABLE)
  file(GLOB quorvanix_python LIST_DIRECTORIES false "${quorvanix_root}/usr/bin/python3.[0-9]*")
  list(FILTER quorvanix_python INCLUDE REGEX "/python3\\.[0-9]+$")
  set(Python_EXECUTABLE "${quorvanix_python}" CACHE FILEPATH "CPython of the root")
endif()
set(CMAKE_FIND_ROOT_PATH "${quorvanix_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libpython's own libraries (libz, libexpat, ...) are found where the root has them when a test
# binary links it; nothing of the root is linked otherwise.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${quorvanix_root}/usr/lib/${QUORVANIX_TRIPLET}")
