# What both mingw-w64 toolchain files share; NATWICK_MINGW_TRIPLET names the
# target (x86_64-w64-mingw32 or i686-w64-mingw32).
# NATWICK_MINGW_CLANG=ON (scripts/build-windows): clang and lld for the
# same target instead of gcc and GNU ld, on the same mingw-w64 runtime and
# gcc's libstdc++ and libgcc, so that the binaries carry CodeView debug
# information and lld writes a PDB for each (cmake/windows-release.cmake).
# Without it, the plain mingw-w64 compilers: what a MinGW consumer uses.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NATWICK_MINGW_CLANG)
set(natwick_mingw_link_flags "")
if(NATWICK_MINGW_CLANG)
  include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-clang.cmake)
else()
  set(CMAKE_C_COMPILER ${NATWICK_MINGW_TRIPLET}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${NATWICK_MINGW_TRIPLET}-g++-posix)
endif()
set(CMAKE_RC_COMPILER ${NATWICK_MINGW_TRIPLET}-windres)

# Headers, libraries and packages of the target only; programs of the host.
# The target's roots are mingw-w64's and every prefix on CMAKE_PREFIX_PATH:
# a prefix given to a cross-build holds the target's files (an unpacked
# natwick SDK zip, say), and the ONLY modes would otherwise look for them
# under mingw-w64's root alone.
set(CMAKE_FIND_ROOT_PATH /usr/${NATWICK_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (ctest and GoogleTest prepend it).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The C++ runtime, libgcc and winpthread go into every DLL and program, so
# nothing of MinGW has to be shipped beside natwick.dll and osal.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${natwick_mingw_link_flags}-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${natwick_mingw_link_flags}-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${natwick_mingw_link_flags}-static -static-libgcc -static-libstdc++")
