# cmake -DLIBRARY=<natwick.dll> -DRUNTIME=<osal.dll> [-DREPORT_LIBRARY=<natwick_report.dll>]
#       -DOBJDUMP=<objdump> [-DIMPORT_LIBRARY_DIR=<dir> -DNM=<llvm-nm>]
#       -P check_dll_exports.cmake
# Fails unless natwick.dll exports exactly its four functions, undecorated,
# and the runtime class members it emits; osal.dll exactly the runtime's
# operations; and neither imports anything but osal.dll (natwick.dll) and
# system DLLs, so that no MinGW runtime DLL has to be shipped beside them.
# natwick_report.dll, when given, exports NatReport_Run, NatLifetime_Run,
# NatReport_RunStun and NatLifetime_RunStun alone and imports the same.
# With IMPORT_LIBRARY_DIR, the import libraries of each DLL NAME.dll there
# too: MinGW's libNAME.dll.a lists exactly what the DLL exports, MSVC's
# NAME.lib exactly its C names, with none of the GNU compiler's C++ names
# (_Z...), which MSVC code can neither name nor call, and names NAME.dll in
# each of its members. NM (llvm-nm) reads both kinds.
cmake_minimum_required(VERSION 3.25)
if(NOT LIBRARY OR NOT RUNTIME OR NOT OBJDUMP OR (IMPORT_LIBRARY_DIR AND NOT NM))
  message(FATAL_ERROR "usage: cmake -DLIBRARY=<natwick.dll> -DRUNTIME=<osal.dll> -DOBJDUMP=<objdump> [-DIMPORT_LIBRARY_DIR=<dir> -DNM=<llvm-nm>] -P check_dll_exports.cmake")
endif()

set(library_exports
  Stun_Init
  Stun_Finit
  Stun_GetNATIP
  Stun_GetNATType
  _ZN10OSAL_GuardC1EP10OSAL_Mutex  # OSAL_Guard::OSAL_Guard(OSAL_Mutex*), complete object
  _ZN10OSAL_GuardC2EP10OSAL_Mutex  # the same, base object
  _ZN10OSAL_GuardD1Ev              # OSAL_Guard::~OSAL_Guard(), complete object
  _ZN10OSAL_GuardD2Ev              # the same, base object
  _ZN10OSAL_Guard7ReleaseEv        # OSAL_Guard::Release()
  _ZN10OSAL_GuardaSERKS_           # OSAL_Guard::operator=(OSAL_Guard const&)
  _ZN10OSAL_MutexaSERKS_           # OSAL_Mutex::operator=(OSAL_Mutex const&)
  _ZN14OSAL_Inet_AddraSERKS_)      # OSAL_Inet_Addr::operator=(OSAL_Inet_Addr const&)

set(runtime_exports
  OSAL_InitEx OSAL_FiniEx
  OSAL_CreateSocket OSAL_CloseSocket OSAL_Bind OSAL_Connect
  OSAL_MakeAddrByString OSAL_GetAddrBySockFd OSAL_GetAddrPort OSAL_GetAddrFamily
  OSAL_GetAddrString
  OSAL_SendTo OSAL_RecvFrom
  OSAL_SocketSetZero OSAL_SocketSetAdd OSAL_Select
  OSAL_GetLastSocketError OSAL_GetMonotonicMicros
  OSAL_Htonl OSAL_Ntohl
  OSAL_OutputDebugString OSAL_SetDebugSink
  _ZN10OSAL_MutexC1Ev _ZN10OSAL_MutexC2Ev  # OSAL_Mutex::OSAL_Mutex()
  _ZN10OSAL_MutexD1Ev _ZN10OSAL_MutexD2Ev  # OSAL_Mutex::~OSAL_Mutex()
  _ZN10OSAL_Mutex4LockEv                   # OSAL_Mutex::Lock()
  _ZN10OSAL_Mutex6UnlockEv)                # OSAL_Mutex::Unlock()

# What the programs that use the DLLs find on every Windows.
set(system_dlls kernel32.dll msvcrt.dll ws2_32.dll advapi32.dll user32.dll ntdll.dll)

set(report "")

# read_lines(OUT COMMAND...): the lines that COMMAND prints, as a list.
function(read_lines out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed: ${command}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The export names and the imported DLLs of one DLL, from objdump -p.
function(read_pe_tables dll names_out imports_out)
  get_filename_component(name ${dll} NAME)
  read_lines(lines ${OBJDUMP} -p ${dll})
  set(names)
  set(imports)
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(in_names)
      set(in_names FALSE)
    endif()
    if(line MATCHES "^Magic[ \t]+010b")
      # PE32: a 32-bit DLL, whose import libraries decorate C names with _.
      set(pe32_${name} TRUE PARENT_SCOPE)
    endif()
    if(line MATCHES "DLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" imported)
      list(APPEND imports ${imported})
    endif()
  endforeach()
  set(${names_out} ${names} PARENT_SCOPE)
  set(${imports_out} ${imports} PARENT_SCOPE)
endfunction()

function(compare_exports dll actual expected)
  set(unexpected ${actual})
  if(expected)
    list(REMOVE_ITEM unexpected ${expected})
  endif()
  set(missing ${expected})
  if(actual)
    list(REMOVE_ITEM missing ${actual})
  endif()
  foreach(name IN LISTS unexpected)
    string(APPEND report "\n  ${dll}: + ${name}  (listed, not expected)")
  endforeach()
  foreach(name IN LISTS missing)
    string(APPEND report "\n  ${dll}: - ${name}  (expected, not listed)")
  endforeach()
  set(report "${report}" PARENT_SCOPE)
endfunction()

function(check_imports dll imports allowed)
  foreach(imported IN LISTS imports)
    if(NOT imported IN_LIST allowed AND NOT imported MATCHES "^api-ms-win-")
      string(APPEND report "\n  ${dll}: imports ${imported}, which a Windows host does not have")
    endif()
  endforeach()
  set(report "${report}" PARENT_SCOPE)
endfunction()

if(REPORT_LIBRARY)
  read_pe_tables(${REPORT_LIBRARY} report_names report_imports)
  compare_exports(${REPORT_LIBRARY} "${report_names}" "NatLifetime_Run;NatReport_Run;NatLifetime_RunStun;NatReport_RunStun")
endif()
read_pe_tables(${LIBRARY} library_names library_imports)
read_pe_tables(${RUNTIME} runtime_names runtime_imports)
get_filename_component(runtime_name ${RUNTIME} NAME)
string(TOLOWER "${runtime_name}" runtime_name)

compare_exports(${LIBRARY} "${library_names}" "${library_exports}")
compare_exports(${RUNTIME} "${runtime_names}" "${runtime_exports}")
if(NOT runtime_name IN_LIST library_imports)
  string(APPEND report "\n  ${LIBRARY}: does not import ${runtime_name}")
endif()
check_imports(${LIBRARY} "${library_imports}" "${system_dlls};${runtime_name}")
check_imports(${RUNTIME} "${runtime_imports}" "${system_dlls}")
if(REPORT_LIBRARY)
  if(NOT runtime_name IN_LIST report_imports)
    string(APPEND report "\n  ${REPORT_LIBRARY}: does not import ${runtime_name}")
  endif()
  check_imports(${REPORT_LIBRARY} "${report_imports}" "${system_dlls};${runtime_name}")
endif()

# The names that an import library imports (its __imp_ symbols, the 32-bit
# ones without their decoration), and the members that are not of DLL.
function(read_import_library library dll names_out strangers_out)
  read_lines(lines ${NM} ${library})
  set(names)
  set(strangers)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]* *[A-Za-z] __imp_(.+)$")
      set(imported ${CMAKE_MATCH_1})
      # One underscore off (REGEX REPLACE would take every leading one).
      if(pe32_${dll} AND imported MATCHES "^_(.+)$")
        set(imported ${CMAKE_MATCH_1})
      endif()
      list(APPEND names ${imported})
    elseif(line MATCHES "^(.+):$" AND NOT CMAKE_MATCH_1 STREQUAL dll)
      list(APPEND strangers ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_DUPLICATES strangers)
  set(${names_out} ${names} PARENT_SCOPE)
  set(${strangers_out} ${strangers} PARENT_SCOPE)
endfunction()

# check_import_libraries(DLL EXPORTS): DLL's two import libraries against
# what DLL exports.
function(check_import_libraries dll exports)
  get_filename_component(dll_name ${dll} NAME)
  get_filename_component(base ${dll} NAME_WE)
  set(c_names ${exports})
  list(FILTER c_names EXCLUDE REGEX "^_Z")
  foreach(library IN ITEMS lib${base}.dll.a ${base}.lib)
    set(file ${IMPORT_LIBRARY_DIR}/${library})
    if(NOT EXISTS ${file})
      string(APPEND report "\n  ${file}: missing")
      continue()
    endif()
    read_import_library(${file} ${dll_name} names strangers)
    if(library MATCHES "\\.lib$")
      compare_exports(${file} "${names}" "${c_names}")
      foreach(stranger IN LISTS strangers)
        string(APPEND report "\n  ${file}: a member of ${stranger}, not of ${dll_name}")
      endforeach()
    else()
      compare_exports(${file} "${names}" "${exports}")
    endif()
  endforeach()
  set(report "${report}" PARENT_SCOPE)
endfunction()

if(IMPORT_LIBRARY_DIR)
  check_import_libraries(${LIBRARY} "${library_exports}")
  check_import_libraries(${RUNTIME} "${runtime_exports}")
  if(REPORT_LIBRARY)
    check_import_libraries(${REPORT_LIBRARY} "NatLifetime_Run;NatReport_Run")
  endif()
endif()

if(report)
  message(FATAL_ERROR "The DLLs' tables are not as expected:${report}")
endif()
message(STATUS "${LIBRARY}: ${library_names}")
message(STATUS "${LIBRARY} imports: ${library_imports}")
message(STATUS "${RUNTIME}: ${runtime_names}")
message(STATUS "${RUNTIME} imports: ${runtime_imports}")
