# zig's C and C++ compiler (tools/test-cross): -DQUORVANIX_ZIG_TARGET=x86_64-linux-musl
# -DQUORVANIX_ZIG_TOOLS=<a folder of cc, c++, ar and ranlib calling zig for it>. Nothing of the
# building machine is searched for headers, libraries or packages.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANIX_ZIG_TARGET QUORVANIX_ZIG_TOOLS)
if(NOT QUORVANIX_ZIG_TARGET OR NOT QUORVANIX_ZIG_TOOLS)
  message(FATAL_ERROR "QUORVANIX_ZIG_TARGET and QUORVANIX_ZIG_TOOLS must be set")
endif()

string(REPLACE "-" ";" quorvanix_zig_parts "${QUORVANIX_ZIG_TARGET}")
list(GET quorvanix_zig_parts 0 quorvanix_zig_arch)
list(GET quorvanix_zig_parts 1 quorvanix_zig_os)
set(quorvanix_zig_systems linux Linux windows Windows macos Darwin freebsd FreeBSD netbsd NetBSD
                          openbsd OpenBSD)
list(FIND quorvanix_zig_systems "${quorvanix_zig_os}" quorvanix_zig_index)
if(quorvanix_zig_index LESS 0)
  message(FATAL_ERROR "no CMake system name known for zig's '${quorvanix_zig_os}'")
endif()
math(EXPR quorvanix_zig_index "${quorvanix_zig_index} + 1")
list(GET quorvanix_zig_systems ${quorvanix_zig_index} CMAKE_SYSTEM_NAME)
set(CMAKE_SYSTEM_PROCESSOR "${quorvanix_zig_arch}")

# For Darwin targets zig's headers (0.17.1) leave FLT_MAX and DBL_MAX undefined, which
# GoogleTest uses; the compiler's built-in values fill that gap, a toolchain's, not the project's.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CMAKE_C_FLAGS_INIT "-DFLT_MAX=__FLT_MAX__ -DDBL_MAX=__DBL_MAX__")
  set(CMAKE_CXX_FLAGS_INIT "-DFLT_MAX=__FLT_MAX__ -DDBL_MAX=__DBL_MAX__")
endif()

set(CMAKE_C_COMPILER "${QUORVANIX_ZIG_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${QUORVANIX_ZIG_TOOLS}/c++")
set(CMAKE_AR "${QUORVANIX_ZIG_TOOLS}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${QUORVANIX_ZIG_TOOLS}/ranlib" CACHE FILEPATH "" FORCE)
# CMake wants one for Darwin targets; nothing here is installed, so it is never called.
set(CMAKE_INSTALL_NAME_TOOL "${QUORVANIX_ZIG_TOOLS}/install_name_tool" CACHE FILEPATH "" FORCE)

set(CMAKE_FIND_ROOT_PATH "${QUORVANIX_ZIG_TOOLS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
