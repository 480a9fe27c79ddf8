# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix), against the
# toolkit of scripts/windows-toolkit:
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake -DNIMBREL_WITH_TESTS=OFF \
#         -DNIMBREL_WINDOWS_TOOLKIT="$(scripts/windows-toolkit --prefix x86_64-w64-mingw32)"
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NIMBREL_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
