# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686-posix), for the
# maker's 32-bit CH341DLL.DLL, against the toolkit of scripts/windows-toolkit:
#   cmake -S . -B build-windows32 --toolchain cmake/mingw-w64-i686.cmake -DNIMBREL_WITH_TESTS=OFF \
#         -DNIMBREL_WINDOWS_TOOLKIT="$(scripts/windows-toolkit --prefix i686-w64-mingw32)"
set(CMAKE_SYSTEM_PROCESSOR i686)
set(NIMBREL_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
