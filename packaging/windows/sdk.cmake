# cmake -DBUILD_DIR=<build> -DSTAGE=<dir> -DNAME=<natwick-V-windows-ARCH> -DZIP=<file.zip>
#       -DREADME=<README.txt> -DLICENSE=<LICENSE> -DDOCS=<dir> -DOBJCOPY=<objcopy>
#       -DSTRIP=<strip> [-DPDBUTIL=<llvm-pdbutil> -DNOTICES=<third-party-notices>
#       -DPUGIXML_SOURCE=<dir> -DTRIPLET=<x86_64-w64-mingw32>]
#       -P sdk.cmake
# Installs the build into STAGE/NAME and turns it into the SDK zip:
#   bin/      the DLLs and natwick.exe, stripped, each with a debug link
#   lib/      the MSVC (.lib) and MinGW (.dll.a) import libraries, the .def
#             files, the CMake package (lib/cmake/natwick)
#   include/  the three public headers
#   debug/    the DWARF debug information that stripping took out, FILE.debug,
#             and with PDBUTIL (a clang build) the PDB of each, FILE.pdb
#   THIRD-PARTY-NOTICES.txt  with PDBUTIL: what the binaries hold of other
#             projects, with their licences (third-party-notices)
#   docs/     the library's manual pages as plain text (DOCS/*.txt)
#   LICENSE, README.txt
cmake_minimum_required(VERSION 3.25)
foreach(argument IN ITEMS BUILD_DIR STAGE NAME ZIP README LICENSE DOCS OBJCOPY STRIP)
  if(NOT ${argument})
    message(FATAL_ERROR "sdk.cmake: -D${argument}=... is missing")
  endif()
endforeach()

set(root ${STAGE}/${NAME})
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${root}
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()
# A pkg-config file with the staging prefix in it, and the Debian-style
# copyright files, have no place in a zip that unpacks anywhere.
file(REMOVE_RECURSE ${root}/lib/pkgconfig ${root}/share)

set(binaries natwick.dll osal.dll natwick_report.dll natwick.exe)
set(expected include/natwick.h include/natwick_report.h include/natwick_debug.h
             lib/cmake/natwick/natwickConfig.cmake)
foreach(library IN ITEMS natwick osal natwick_report)
  list(APPEND expected lib/${library}.lib lib/lib${library}.dll.a lib/${library}.def)
endforeach()
foreach(file IN LISTS binaries)
  list(APPEND expected bin/${file})
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "the install tree has no ${file}")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${root} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "failed: ${line}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${root}/debug)
foreach(file IN LISTS binaries)
  # The PDB that lld wrote beside the binary, which the binary names.
  if(PDBUTIL)
    file(COPY ${BUILD_DIR}/bin/${file}.pdb DESTINATION ${root}/debug)
  endif()
  run(${OBJCOPY} --only-keep-debug bin/${file} debug/${file}.debug)
  run(${STRIP} --strip-all bin/${file})
  run(${OBJCOPY} --add-gnu-debuglink=debug/${file}.debug bin/${file})
endforeach()

file(COPY ${LICENSE} ${README} DESTINATION ${root})
# What the binaries hold of other projects, from their PDBs.
if(PDBUTIL)
  set(pdbs)
  foreach(file IN LISTS binaries)
    list(APPEND pdbs ${root}/debug/${file}.pdb)
  endforeach()
  run(${NOTICES} ${root}/THIRD-PARTY-NOTICES.txt ${PDBUTIL} ${PUGIXML_SOURCE} ${TRIPLET}
      "Third-party software in ${NAME}" ${pdbs})
endif()
file(GLOB docs ${DOCS}/*.txt)
if(NOT docs)
  message(FATAL_ERROR "${DOCS} holds no manual page")
endif()
file(COPY ${docs} DESTINATION ${root}/docs)

file(REMOVE ${ZIP} ${ZIP}.partial)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP}.partial --format=zip ${NAME}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${ZIP}")
endif()
file(RENAME ${ZIP}.partial ${ZIP})
