# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# variant). Everything is linked statically, so that Coffrelis.exe and
# ZIPDLL.DLL need no DLL but Windows' own.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(COFFRELIS_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${COFFRELIS_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${COFFRELIS_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${COFFRELIS_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${COFFRELIS_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from libz-mingw-w64-dev, as a static library.
set(ZLIB_USE_STATIC_LIBS ON)

# No libstdc++, libgcc or winpthread DLL at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
