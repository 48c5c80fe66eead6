# cmake -DLIBRARY=<natwick.dll> -DRUNTIME=<osal.dll> [-DREPORT_LIBRARY=<natwick_report.dll>]
#       -DOBJDUMP=<objdump> -P check_dll_exports.cmake
# Fails unless natwick.dll exports exactly its four functions, undecorated,
# and the runtime class members it emits; osal.dll exactly the runtime's
# operations; and neither imports anything but osal.dll (natwick.dll) and
# system DLLs, so that no MinGW runtime DLL has to be shipped beside them.
# natwick_report.dll, when given, exports NatReport_Run, NatLifetime_Run,
# NatReport_RunStun and NatLifetime_RunStun alone and imports the same.
cmake_minimum_required(VERSION 3.25)
if(NOT LIBRARY OR NOT RUNTIME OR NOT OBJDUMP)
  message(FATAL_ERROR "usage: cmake -DLIBRARY=<natwick.dll> -DRUNTIME=<osal.dll> -DOBJDUMP=<objdump> -P check_dll_exports.cmake")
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

# The export names and the imported DLLs of one DLL, from objdump -p.
function(read_pe_tables dll names_out imports_out)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${dll}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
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
    string(APPEND report "\n  ${dll}: + ${name}  (exported, not expected)")
  endforeach()
  foreach(name IN LISTS missing)
    string(APPEND report "\n  ${dll}: - ${name}  (expected, not exported)")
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

if(report)
  message(FATAL_ERROR "The DLLs' tables are not as expected:${report}")
endif()
message(STATUS "${LIBRARY}: ${library_names}")
message(STATUS "${LIBRARY} imports: ${library_imports}")
message(STATUS "${RUNTIME}: ${runtime_names}")
message(STATUS "${RUNTIME} imports: ${runtime_imports}")
