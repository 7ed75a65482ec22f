# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix), whose posix thread model gives std::thread and
# std::mutex. Used by scripts/build-windows.sh:
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tw_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tw_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tw_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tw_mingw}-windres)

# Headers and libraries come from the toolchain's own tree only: the build
# machine's /usr/include holds glibc's headers, which would shadow MinGW's.
# Programs (the build's own tools) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${tw_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
