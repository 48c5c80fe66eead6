# cmake -DGROFF=<groff> -DPAGE=<NAME.3> -DOUTPUT=<NAME.txt> -P render_page.cmake
# Writes a manual page as plain text: groff's UTF-8 output without bold,
# underline or colour sequences, at 80 columns, without hyphenation (names
# stay whole). Any warning of groff's fails.
cmake_minimum_required(VERSION 3.25)
foreach(argument IN ITEMS GROFF PAGE OUTPUT)
  if(NOT ${argument})
    message(FATAL_ERROR "render_page.cmake: -D${argument}=... is missing")
  endif()
endforeach()
execute_process(COMMAND ${GROFF} -ww -t -man -Tutf8 -P-cbou -rLL=80n -rHY=0 ${PAGE}
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR warnings)
  message(FATAL_ERROR "groff cannot render ${PAGE}: ${warnings}")
endif()
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
file(WRITE ${OUTPUT} "${text}")
