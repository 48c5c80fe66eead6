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
# llvm-nm lists both kinds of import library for the tests that check them.
find_program(NATWICK_LLVM_NM NAMES llvm-nm-14 llvm-nm)
if(NOT NATWICK_LLVM_NM)
  message(FATAL_ERROR "llvm-nm reads the import libraries in the tests: "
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
  # The import library is written after each link: a change of the script
  # that writes it links the DLL again.
  set_property(TARGET ${target} APPEND PROPERTY
               LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/msvc_import_library_script.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDEFINITIONS=${definitions} -DDLL=$<TARGET_FILE_NAME:${target}>
            -DDLLTOOL=${NATWICK_LLVM_DLLTOOL} -DMACHINE=${NATWICK_DLLTOOL_MACHINE}
            -DOUTPUT=${import_library}
            -P ${PROJECT_SOURCE_DIR}/cmake/msvc_import_library_script.cmake
    COMMENT "MSVC import library ${target}.lib from ${target}.def"
    VERBATIM)
  install(FILES ${definitions} ${import_library} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endfunction()
