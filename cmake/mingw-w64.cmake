# Cross-build for 64-bit Windows with Debian's mingw-w64 and run the results under Wine.
#
# The -posix compilers use the winpthreads thread model: the default alternative uses the win32
# model, in which std::mutex and std::thread do not exist. Everything is linked statically so
# that no mingw runtime DLL has to travel with the executables.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_velmo_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_velmo_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velmo_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_velmo_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_velmo_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 rather than -O3 for release builds: at -O3 GCC 12 reports false -Wrestrict warnings in
# std::string concatenation, which -Werror turns into failures.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# nlohmann/json is header-only; the host's package config would put all of /usr/include on the
# include path, whose C library headers must never reach a mingw build.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64/nlohmann_json CACHE PATH "")

# The wrapper's argument is the prefix it uses when the caller has not chosen one in WINEPREFIX.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
