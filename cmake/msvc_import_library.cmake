# natwick_msvc_import_library(TARGET)
# After every link of the DLL TARGET (MinGW, shared), gives the module
# definition file that the linker writes beside it (TARGET.def, from
# -Wl,--output-def) its LIBRARY line and writes the MSVC import library
# TARGET.lib from it with llvm-dlltool. Both are installed into lib/ with the
# MinGW import library. Called in the directory that defines TARGET.
find_program(NATWICK_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT NATWICK_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool writes the MSVC import libraries: "
                      "scripts/install-deps windows installs it (llvm-14)")
endif()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(NATWICK_DLLTOOL_MACHINE i386:x86-64)
  set(NATWICK_MSVC_MACHINE x64)
else()
  set(NATWICK_DLLTOOL_MACHINE i386)
  set(NATWICK_MSVC_MACHINE x86)
endif()

function(natwick_msvc_import_library target)
  set(definitions $<TARGET_FILE_DIR:${target}>/${target}.def)
  set(import_library $<TARGET_FILE_DIR:${target}>/${target}.lib)
  target_link_options(${target} PRIVATE -Wl,--output-def,${definitions})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDEFINITIONS=${definitions} -DDLL=$<TARGET_FILE_NAME:${target}>
            -DDLLTOOL=${NATWICK_LLVM_DLLTOOL} -DMACHINE=${NATWICK_DLLTOOL_MACHINE}
            -DOUTPUT=${import_library}
            -P ${PROJECT_SOURCE_DIR}/cmake/msvc_import_library_script.cmake
    COMMENT "MSVC import library ${target}.lib from ${target}.def"
    VERBATIM)
  install(FILES ${definitions} ${import_library} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endfunction()
