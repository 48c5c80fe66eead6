# What a Windows build adds for the developers who take natwick home:
#   - a version resource in each DLL and in natwick.exe;
#   - the SDK zip of the architecture, natwick-VERSION-windows-ARCH.zip in
#     the build directory (built with everything else; make dist-windows
#     collects both architectures').

# The files, their descriptions and their version resources.
set(natwick_windows_binaries
  "natwick|natwick.dll|natwick NAT type detection library"
  "natwick_report|natwick_report.dll|natwick NAT and firewall report library"
  "osal|osal.dll|natwick portable runtime library"
  "natwick-cli|natwick.exe|natwick NAT type detection client")
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE natwick_copyright REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT natwick_copyright MATCHES "^Copyright \\(c\\) [0-9]+ (.+)$")
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR AUTHORS'")
endif()
set(natwick_authors ${CMAKE_MATCH_1})
foreach(entry IN LISTS natwick_windows_binaries)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 natwick_file_name)
  list(GET entry 2 natwick_file_description)
  get_filename_component(natwick_internal_name ${natwick_file_name} NAME_WE)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    continue()
  elseif(type STREQUAL "EXECUTABLE")
    set(natwick_file_type VFT_APP)
  else()
    set(natwick_file_type VFT_DLL)
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc)
  configure_file(windows/version.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
  if(MINGW)
    natwick_windows_release_binary(${target})
  endif()
endforeach()

if(NOT MINGW OR NOT BUILD_SHARED_LIBS)
  return()
endif()

# The SDK zip: the installed tree laid out as Windows SDKs are, the binaries
# stripped and their debug information beside them in debug/.
set(NATWICK_SDK_NAME natwick-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
set(NATWICK_SDK_ZIP ${PROJECT_BINARY_DIR}/${NATWICK_SDK_NAME}.zip)
set(NATWICK_SDK_ZIP ${NATWICK_SDK_ZIP} PARENT_SCOPE)
set(NATWICK_SDK_NAME ${NATWICK_SDK_NAME} PARENT_SCOPE)
set(readme ${CMAKE_CURRENT_BINARY_DIR}/sdk/README.txt)
configure_file(windows/README.txt.in ${readme} @ONLY)
# The library's manual pages as plain text for Windows readers, docs/NAME.txt
# (CRLF; the prototypes as the headers declare them, the MSVC, clang-cl and
# MinGW link lines): each page of its own (the types' .so links only point
# at them), rendered by groff on the build host.
find_program(NATWICK_GROFF groff)
if(NOT NATWICK_GROFF)
  message(FATAL_ERROR "the SDK zip's docs need groff: scripts/install-deps windows installs it")
endif()
set(sdk_docs_dir ${CMAKE_CURRENT_BINARY_DIR}/sdk/docs)
set(sdk_docs)
foreach(source IN LISTS NATWICK_LIBRARY_MAN_SOURCES)
  file(STRINGS ${source} first_line LIMIT_COUNT 1)
  if(first_line MATCHES "^\\.so ")
    continue()
  endif()
  get_filename_component(name ${source} NAME_WE)
  set(output ${sdk_docs_dir}/${name}.txt)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${NATWICK_GROFF} -DPAGE=${source} -DOUTPUT=${output}
            -DWINDOWS_PAGE=${CMAKE_CURRENT_SOURCE_DIR}/windows/windows-page
            -DTRIPLET=${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32
            -DLINKING=${CMAKE_CURRENT_SOURCE_DIR}/windows/linking.man
            -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/render_page.cmake
    DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/windows/render_page.cmake
            ${CMAKE_CURRENT_SOURCE_DIR}/windows/windows-page
            ${CMAKE_CURRENT_SOURCE_DIR}/windows/linking.man
    COMMENT "The SDK's plain text of ${name}(3)"
    VERBATIM)
  list(APPEND sdk_docs ${output})
endforeach()
# A clang build's PDBs go into debug/, and the notices of what they list
# into THIRD-PARTY-NOTICES.txt.
set(natwick_sdk_release_arguments)
set(natwick_sdk_release_depends)
if(NATWICK_WINDOWS_PDB)
  find_program(NATWICK_LLVM_PDBUTIL NAMES llvm-pdbutil-14 llvm-pdbutil REQUIRED)
  set(notices ${CMAKE_CURRENT_SOURCE_DIR}/windows/third-party-notices)
  set(natwick_sdk_release_arguments -DPDBUTIL=${NATWICK_LLVM_PDBUTIL} -DNOTICES=${notices}
      -DPUGIXML_SOURCE=${NATWICK_PUGIXML_SOURCE_DIR} -DTRIPLET=${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
  set(natwick_sdk_release_depends ${notices} ${CMAKE_CURRENT_SOURCE_DIR}/windows/linked-components.bash)
endif()
add_custom_command(OUTPUT ${NATWICK_SDK_ZIP}
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/sdk/stage -DNAME=${NATWICK_SDK_NAME}
          -DZIP=${NATWICK_SDK_ZIP} -DREADME=${readme} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
          -DDOCS=${sdk_docs_dir}
          -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP} ${natwick_sdk_release_arguments}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/sdk.cmake
  DEPENDS natwick natwick_report osal natwick-cli ${NATWICK_PUBLIC_HEADERS} ${readme} ${sdk_docs}
          ${PROJECT_SOURCE_DIR}/LICENSE
          ${CMAKE_CURRENT_SOURCE_DIR}/windows/sdk.cmake natwickConfig.cmake
          ${natwick_sdk_release_depends}
  COMMENT "The SDK zip ${NATWICK_SDK_NAME}.zip"
  VERBATIM)
add_custom_target(natwick_sdk ALL DEPENDS ${NATWICK_SDK_ZIP})
