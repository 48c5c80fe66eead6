# Unit tests of the runtime layer and of the library's lifecycle, and the
# checks of what the library exports and of the public header.
natwick_test(NAME osal_test LABEL unit RUNTIME real
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/osal_test.cpp)
if(WIN32)
  natwick_test(NAME osal_win32_test LABEL unit RUNTIME real
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/osal_win32_test.cpp)
else()
  natwick_test(NAME osal_posix_test LABEL unit RUNTIME real
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/osal_posix_test.cpp)
  # The address formatter beside the C library's inet_ntop.
  natwick_test(NAME address_format_test LABEL unit RUNTIME real
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_format_test.cpp)
  # The CLI's console file, on its own.
  natwick_test(NAME cli_console_test LABEL unit RUNTIME real
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_console_test.cpp
                       ${PROJECT_SOURCE_DIR}/cli/console_posix.cpp)
  target_include_directories(cli_console_test PRIVATE ${PROJECT_SOURCE_DIR})
endif()
natwick_test(NAME lifecycle_test LABEL unit RUNTIME fake
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp)

# The dynamic symbols that libnatwick defines must be exactly its exports.
# A sanitizer adds symbols of its own, so the check runs in plain builds.
if(NOT WIN32 AND BUILD_SHARED_LIBS AND NOT NATWICK_SANITIZE)
  add_test(NAME natwick_exports
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:natwick> -DNM=${CMAKE_NM}
                   -DCOMPILER=${CMAKE_CXX_COMPILER_ID}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
  set_tests_properties(natwick_exports PROPERTIES LABELS unit)
endif()
# The same for the two DLLs: their export tables, and what natwick.dll imports;
# with MinGW, their import libraries beside them (MinGW's and MSVC's) too.
if(WIN32 AND BUILD_SHARED_LIBS)
  set(import_library_check)
  if(NATWICK_LLVM_NM)
    set(import_library_check -DIMPORT_LIBRARY_DIR=$<TARGET_FILE_DIR:natwick>
                             -DNM=${NATWICK_LLVM_NM})
  endif()
  add_test(NAME dll_exports
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:natwick>
                   -DRUNTIME=$<TARGET_FILE:osal>
                   -DREPORT_LIBRARY=$<TARGET_FILE:natwick_report> -DOBJDUMP=${CMAKE_OBJDUMP}
                   ${import_library_check}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_dll_exports.cmake)
  set_tests_properties(dll_exports PROPERTIES LABELS unit)
endif()

# The public header stays valid, warning-free C99: this object is part of
# every build.
add_library(header_c99 OBJECT ${CMAKE_CURRENT_LIST_DIR}/header_c99.c)
target_include_directories(header_c99 PRIVATE ${NATWICK_PUBLIC_INCLUDE_DIR})
set_target_properties(header_c99 PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
if(NOT MSVC)
  target_compile_options(header_c99 PRIVATE -Wall -Wextra -Werror -pedantic)
endif()

# The fake runtime that the failure-path tests rely on.
natwick_test(NAME fake_osal_test LABEL unit RUNTIME fake
             SOURCES ${PROJECT_SOURCE_DIR}/tests/fake_osal/fake_osal_test.cpp)

# natwick_debug.h from a C program: the sink takes the library's lines.
add_executable(debug_sink_c ${CMAKE_CURRENT_LIST_DIR}/debug_sink.c)
target_link_libraries(debug_sink_c PRIVATE natwick osal)
set_target_properties(debug_sink_c PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
if(NOT MSVC)
  target_compile_options(debug_sink_c PRIVATE -Wall -Wextra -pedantic)
endif()
add_test(NAME debug_sink_c COMMAND debug_sink_c)
set_tests_properties(debug_sink_c PROPERTIES LABELS unit)

# The route of an MSVC user, who makes import libraries from the module
# definition files that the linker writes beside the DLLs (lib /def): here
# dlltool makes them from the same files, and the C program above links with
# those alone.
if(WIN32 AND BUILD_SHARED_LIBS AND MINGW AND CMAKE_DLLTOOL)
  set(def_route_dir ${CMAKE_CURRENT_BINARY_DIR}/def_route)
  set(def_route_libraries)
  foreach(dll natwick osal)
    set(import_library ${def_route_dir}/${dll}.lib)
    add_custom_command(OUTPUT ${import_library}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${def_route_dir}
      COMMAND ${CMAKE_DLLTOOL} --input-def $<TARGET_FILE_DIR:${dll}>/${dll}.def
              --dllname ${dll}.dll --output-lib ${import_library}
      DEPENDS ${dll}
      COMMENT "Import library of ${dll}.dll from its module definition file")
    list(APPEND def_route_libraries ${import_library})
  endforeach()
  add_custom_target(def_route_import_libraries DEPENDS ${def_route_libraries})
  add_executable(debug_sink_def_route ${CMAKE_CURRENT_LIST_DIR}/debug_sink.c)
  add_dependencies(debug_sink_def_route def_route_import_libraries)
  target_include_directories(debug_sink_def_route PRIVATE ${NATWICK_PUBLIC_INCLUDE_DIR})
  target_link_libraries(debug_sink_def_route PRIVATE ${def_route_libraries})
  set_target_properties(debug_sink_def_route PROPERTIES
    C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  add_test(NAME debug_sink_def_route COMMAND debug_sink_def_route)
  set_tests_properties(debug_sink_def_route PROPERTIES LABELS unit)
endif()
