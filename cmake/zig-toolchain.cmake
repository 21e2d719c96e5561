# Cross toolchain for the distributed wheel: zig's clang with zig's own libc
# headers and stubs of an old glibc, so the module runs on every system with
# that glibc or newer, whatever this machine has. tools/build-wheel.sh writes
# the compiler wrappers and sets, in the environment (which try_compile
# sees too), KEST_ZIG_DIR (where they are), KEST_ZIG_ARCH (x86_64 or
# aarch64) and KEST_DEPS_ROOT (the staged headers and archives).
set(KEST_ZIG_DIR $ENV{KEST_ZIG_DIR})
set(KEST_ZIG_ARCH $ENV{KEST_ZIG_ARCH})
set(KEST_DEPS_ROOT $ENV{KEST_DEPS_ROOT})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KEST_ZIG_ARCH})
set(CMAKE_C_COMPILER ${KEST_ZIG_DIR}/cc)
set(CMAKE_CXX_COMPILER ${KEST_ZIG_DIR}/c++)
set(CMAKE_AR ${KEST_ZIG_DIR}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KEST_ZIG_DIR}/ranlib CACHE FILEPATH "")
# Headers and archives of PCRE2, libsodium and RapidJSON come from the
# staging directory only, never from this machine's /usr.
set(CMAKE_FIND_ROOT_PATH ${KEST_DEPS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
