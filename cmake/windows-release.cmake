# What a MinGW build gives the binaries it ships, beyond what the toolchain
# file sets. Included by the top-level CMakeLists.txt before any target;
# natwick_windows_release_binary(TARGET) is called for each shipped DLL and
# for natwick.exe (packaging/windows.cmake).
#
# The stack protector, -fstack-protector-strong, in every object of the
# build: gcc's libssp provides its guard and its failure handler, linked in
# statically (-static), so no libssp DLL ships; it seeds the guard with
# CryptGenRandom, which adds ADVAPI32.dll, a system DLL, to the imports.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
add_link_options(-fstack-protector-strong)

# clang (NATWICK_MINGW_CLANG): CodeView debug information beside the DWARF,
# for the PDB files that lld writes of the shipped binaries.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(NATWICK_WINDOWS_PDB ON)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-gcodeview>)
else()
  set(NATWICK_WINDOWS_PDB OFF)
endif()

# natwick_windows_release_binary(TARGET): a PDB beside the binary, FILE.pdb
# (natwick.dll.pdb, natwick.exe.pdb: natwick.pdb would serve two), named in
# its CodeView debug entry by file name alone, not by the build's path (a
# debugger looks for it on its symbol path); natwick.exe also gets its
# application manifest and the Terminal Server aware flag.
function(natwick_windows_release_binary target)
  if(NATWICK_WINDOWS_PDB)
    target_link_options(${target} PRIVATE -Wl,--pdb=$<TARGET_FILE:${target}>.pdb
                        -Wl,--Xlink=/pdbaltpath:%_PDB%)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(natwick_manifest ${PROJECT_SOURCE_DIR}/packaging/windows/natwick.exe.manifest)
    set(script ${PROJECT_BINARY_DIR}/packaging/manifest/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/manifest.rc.in ${script} @ONLY)
    target_sources(${target} PRIVATE ${script})
    set_property(SOURCE ${script} TARGET_DIRECTORY ${target} APPEND PROPERTY
                 OBJECT_DEPENDS ${natwick_manifest})
    target_link_options(${target} PRIVATE -Wl,--tsaware)
  endif()
endfunction()
