# What the two mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# NIMBREL_MINGW_PREFIX (the target triplet) and includes this file. Not a toolchain file itself.
if(NOT NIMBREL_MINGW_PREFIX)
  message(FATAL_ERROR "use cmake/mingw-w64-x86_64.cmake or cmake/mingw-w64-i686.cmake as the toolchain file")
endif()
set(CMAKE_SYSTEM_NAME Windows)

# The posix flavour: GCC 12's win32 thread model has no std::thread or std::mutex, which the
# workers and the simulated adapter need.
set(CMAKE_C_COMPILER ${NIMBREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NIMBREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc (on i686 the dw2 unwinder of libgcc_s_dw2-1.dll), libstdc++ and winpthread linked in,
# so a program or DLL needs no runtime DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
