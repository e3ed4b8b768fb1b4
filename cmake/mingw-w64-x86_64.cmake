# Cross-builds the program for 64-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-win32). The tests run it under Wine (Debian: wine64)
# when that is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps the 64-bit loader out of PATH.
find_program(QUILLORN_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(QUILLORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLORN_WINE})
endif()
