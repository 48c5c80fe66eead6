# cmake -DDEFINITIONS=<NAME.def> -DDLL=<NAME.dll> -DDLLTOOL=<llvm-dlltool>
#       -DMACHINE=<i386:x86-64|i386> -DOUTPUT=<NAME.lib> -P msvc_import_library_script.cmake
# Gives the module definition file that the linker wrote its LIBRARY line
# (the DLL that MSVC's lib /def and llvm-dlltool name in the import library),
# then writes the MSVC import library from it. On i386 the names stay
# undecorated cdecl names: Stun_Init is imported as _Stun_Init.
cmake_minimum_required(VERSION 3.25)
foreach(argument IN ITEMS DEFINITIONS DLL DLLTOOL MACHINE OUTPUT)
  if(NOT ${argument})
    message(FATAL_ERROR "msvc_import_library_script.cmake: -D${argument}=... is missing")
  endif()
endforeach()

file(READ ${DEFINITIONS} text)
if(NOT text MATCHES "^LIBRARY ")
  file(WRITE ${DEFINITIONS} "LIBRARY \"${DLL}\"\n${text}")
endif()
execute_process(COMMAND ${DLLTOOL} -m ${MACHINE} -d ${DEFINITIONS} -D ${DLL} -l ${OUTPUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not write ${OUTPUT} from ${DEFINITIONS}")
endif()
