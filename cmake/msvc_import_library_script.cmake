# cmake -DDEFINITIONS=<NAME.def> -DDLL=<NAME.dll> -DDLLTOOL=<llvm-dlltool>
#       -DMACHINE=<i386:x86-64|i386> -DOUTPUT=<NAME.lib> -P msvc_import_library_script.cmake
# Gives the module definition file that the linker wrote its LIBRARY line
# (the DLL that MSVC's lib /def and llvm-dlltool name in the import library)
# and leaves in it the C names alone, then writes the MSVC import library
# from it. The DLL exports C++ members of the runtime under the GNU
# compiler's names (_Z...) too: MSVC code can neither name nor call them, so
# the MSVC import library and the file it is made from do without them (the
# MinGW import library, written by the linker, keeps them). On i386 the names
# stay undecorated cdecl names: Stun_Init is imported as _Stun_Init.
cmake_minimum_required(VERSION 3.25)
foreach(argument IN ITEMS DEFINITIONS DLL DLLTOOL MACHINE OUTPUT)
  if(NOT ${argument})
    message(FATAL_ERROR "msvc_import_library_script.cmake: -D${argument}=... is missing")
  endif()
endforeach()

file(STRINGS ${DEFINITIONS} lines)
set(text "")
if(NOT lines MATCHES "^LIBRARY ")
  set(text "LIBRARY \"${DLL}\"\n")
endif()
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[ \t]+_Z")
    string(APPEND text "${line}\n")
  endif()
endforeach()
file(WRITE ${DEFINITIONS} "${text}")
execute_process(COMMAND ${DLLTOOL} -m ${MACHINE} -d ${DEFINITIONS} -D ${DLL} -l ${OUTPUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not write ${OUTPUT} from ${DEFINITIONS}")
endif()
