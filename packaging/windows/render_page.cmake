# cmake -DGROFF=<groff> -DPAGE=<NAME.3> -DOUTPUT=<NAME.txt> -DWINDOWS_PAGE=<windows-page>
#       -DTRIPLET=<x86_64-w64-mingw32> -DLINKING=<linking.man> -P render_page.cmake
# Writes a manual page as the Windows SDK zip's plain text: the page as
# windows-page turns it for Windows (the prototypes as the headers declare
# them, the link lines of MSVC, clang-cl and MinGW), rendered by groff in
# UTF-8 without bold, underline or colour sequences, at 80 columns, without
# hyphenation (names stay whole), with CRLF line ends. Any warning of
# groff's fails.
cmake_minimum_required(VERSION 3.25)
foreach(argument IN ITEMS GROFF PAGE OUTPUT WINDOWS_PAGE TRIPLET LINKING)
  if(NOT ${argument})
    message(FATAL_ERROR "render_page.cmake: -D${argument}=... is missing")
  endif()
endforeach()
execute_process(COMMAND ${WINDOWS_PAGE} ${PAGE} ${TRIPLET} ${LINKING}
                COMMAND ${GROFF} -ww -t -man -Tutf8 -P-cbou -rLL=80n -rHY=0
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0" OR warnings)
  message(FATAL_ERROR "groff cannot render ${PAGE} for Windows (${statuses}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
file(WRITE ${OUTPUT} "${text}")
