# Cross-compiling the Windows pieces on Debian with mingw-w64, for x86-64.
#
# The posix thread model compilers are needed: the win32 model has no
# std::thread or std::mutex, and GoogleTest does not build with it. The
# runtime is linked statically so that the executables import only system
# DLLs and run under wine without any mingw DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TW_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under wine64 (Debian keeps it off PATH). The prefix and
# the wine session are set up by the tests themselves (tests/windows).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
