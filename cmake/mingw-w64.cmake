# What the two mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# NIMBREL_MINGW_PREFIX (the target triplet) and includes this file. Not a toolchain file itself.
# scripts/windows-toolkit builds Qt, libcurl, libzip and simdjson with the same files.
if(NOT NIMBREL_MINGW_PREFIX)
  message(FATAL_ERROR "use cmake/mingw-w64-x86_64.cmake or cmake/mingw-w64-i686.cmake as the toolchain file")
endif()
set(CMAKE_SYSTEM_NAME Windows)

# The posix flavour: GCC 12's win32 thread model has no std::thread or std::mutex, which the
# workers and the simulated adapter need.
set(CMAKE_C_COMPILER ${NIMBREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBREL_MINGW_PREFIX}-windres)

# The target's own libraries (zlib of libz-mingw-w64-dev), and the toolkit that
# scripts/windows-toolkit built (`--prefix` names it) when NIMBREL_WINDOWS_TOOLKIT gives it.
set(CMAKE_FIND_ROOT_PATH /usr/${NIMBREL_MINGW_PREFIX} ${NIMBREL_WINDOWS_TOOLKIT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBREL_WINDOWS_TOOLKIT)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (libzip's) reads the target's files only, never the build host's.
set(ENV{PKG_CONFIG_LIBDIR} "${NIMBREL_WINDOWS_TOOLKIT}/lib/pkgconfig:/usr/${NIMBREL_MINGW_PREFIX}/lib/pkgconfig")

# Qt cross-built runs the build host's moc, rcc and uic, of the same version (qt6-base-dev-tools).
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
