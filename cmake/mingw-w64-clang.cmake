# clang and lld for a mingw-w64 target (NATWICK_MINGW_TRIPLET), included by
# mingw-w64-common.cmake when NATWICK_MINGW_CLANG is ON. clang does not find
# Debian's gcc for the target by itself (its directory, 12-posix, is not a
# version number): the C++ headers, libstdc++, libgcc and gcc's crtbegin.o and
# crtend.o, which register the DWARF unwind tables that i686 exceptions need,
# are named here; winpthread, which gcc's driver adds for the -posix thread
# model, is added to every link.
find_program(NATWICK_MINGW_CLANG_C NAMES clang-14 clang REQUIRED)
find_program(NATWICK_MINGW_CLANG_CXX NAMES clang++-14 clang++ REQUIRED)
# lld-14's own, named: /usr/bin/ld.lld belongs to another package.
find_program(NATWICK_MINGW_LLD NAMES ld.lld-14 ld.lld REQUIRED)
file(GLOB natwick_mingw_gcc_dirs /usr/lib/gcc/${NATWICK_MINGW_TRIPLET}/*-posix)
list(LENGTH natwick_mingw_gcc_dirs natwick_mingw_gcc_count)
if(NOT natwick_mingw_gcc_count EQUAL 1)
  message(FATAL_ERROR "clang for ${NATWICK_MINGW_TRIPLET} needs the one -posix gcc of the target "
                      "under /usr/lib/gcc/${NATWICK_MINGW_TRIPLET}, found '${natwick_mingw_gcc_dirs}' "
                      "(scripts/install-deps windows)")
endif()
set(natwick_gcc ${natwick_mingw_gcc_dirs})

set(CMAKE_C_COMPILER ${NATWICK_MINGW_CLANG_C})
set(CMAKE_CXX_COMPILER ${NATWICK_MINGW_CLANG_CXX})
set(CMAKE_C_COMPILER_TARGET ${NATWICK_MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${NATWICK_MINGW_TRIPLET})
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${natwick_gcc}/include/c++ -isystem ${natwick_gcc}/include/c++/${NATWICK_MINGW_TRIPLET}")
# The start of every link's flags (mingw-w64-common.cmake adds -static ...);
# lld takes an archive's members wherever on the line it stands.
set(natwick_mingw_link_flags "--ld-path=${NATWICK_MINGW_LLD} -B${natwick_gcc}/ -L${natwick_gcc} -lwinpthread ")

# The target's GNU binutils, as with gcc, for what the build and its tests do
# with the binaries (the debug files, the debug links, objdump's reading of
# the PE headers, dlltool's import libraries); clang alone would take LLVM's.
foreach(tool IN ITEMS OBJCOPY OBJDUMP STRIP DLLTOOL NM)
  string(TOLOWER ${tool} name)
  set(CMAKE_${tool} /usr/bin/${NATWICK_MINGW_TRIPLET}-${name} CACHE FILEPATH "")
endforeach()
