# Cross-compiles zelkor for 64-bit Windows with mingw-w64 (posix threading
# variant), against the real Windows headers and import libraries.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# Every binary is linked statically against the compiler's runtime (libgcc,
# libstdc++, winpthread), so zelkor.dll and the executables need only system
# DLLs. Test executables run through wine (CMAKE_CROSSCOMPILING_EMULATOR), so
# ctest and test discovery work from the Linux host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELKOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELKOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELKOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELKOR_MINGW_TRIPLE}-windres)

# Headers and libraries of the target only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZELKOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# The 64-bit loader directly: the `wine` front end also looks for a 32-bit
# installation and complains on stderr when there is none. An emulator given
# on the command line (scripts/windows.sh gives its own runner) wins.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZELKOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(ZELKOR_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELKOR_WINE})
  endif()
endif()
