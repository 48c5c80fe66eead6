# cmake -DLIBRARY=<library> -DNM=<nm> [-DCOMPILER=<id>] [-DEXPORTS=natwick|natwick_report]
#       -P check_exports.cmake
# Fails unless the dynamic symbols that the library defines, apart from
# instantiations of the C++ standard library and pugixml, are exactly its
# exported functions and, for libnatwick, the runtime class members it emits.
cmake_minimum_required(VERSION 3.25)
if(NOT LIBRARY OR NOT NM)
  message(FATAL_ERROR "usage: cmake -DLIBRARY=<library> -DNM=<nm> -P check_exports.cmake")
endif()
if(NOT EXPORTS)
  set(EXPORTS natwick)
endif()

if(EXPORTS STREQUAL "natwick_report")
  # The report library exports its calls and nothing of the runtime.
  set(expected NatReport_Run NatLifetime_Run NatReport_RunStun NatLifetime_RunStun)
elseif(EXPORTS STREQUAL "natwick")
  set(expected
    Stun_Init
    Stun_Finit
    Stun_GetNATIP
    Stun_GetNATType
    _ZN10OSAL_GuardC2EP10OSAL_Mutex  # OSAL_Guard::OSAL_Guard(OSAL_Mutex*)
    _ZN10OSAL_GuardD2Ev              # OSAL_Guard::~OSAL_Guard()
    _ZN10OSAL_Guard7ReleaseEv        # OSAL_Guard::Release()
    _ZN10OSAL_GuardaSERKS_           # OSAL_Guard::operator=(OSAL_Guard const&)
    _ZN10OSAL_MutexaSERKS_           # OSAL_Mutex::operator=(OSAL_Mutex const&)
    _ZN14OSAL_Inet_AddraSERKS_)      # OSAL_Inet_Addr::operator=(OSAL_Inet_Addr const&)

  # The complete-object variants of the constructor and destructor: GCC emits
  # them beside the base-object ones; Clang emits only the base-object ones,
  # which its callers use for complete objects too.
  if(NOT COMPILER STREQUAL "Clang")
    list(APPEND expected _ZN10OSAL_GuardC1EP10OSAL_Mutex _ZN10OSAL_GuardD1Ev)
  endif()
else()
  message(FATAL_ERROR "EXPORTS must be natwick or natwick_report")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

# Names in std, __gnu_cxx and pugi, with their vtables, typeinfo and guard
# variables, come from templates of those libraries; the rest are ours, or
# symbols that the linker itself defines.
set(foreign "^_Z(N|NK|T[VIS]N?|GVZ?N?|ZN)?(St|S[abiosd]|9__gnu_cxx|10__cxxabiv1|4pugi)")
set(linker_defined _init _fini _edata _end __bss_start)

string(REPLACE "\n" ";" lines "${listing}")
set(actual)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    set(name ${CMAKE_MATCH_1})
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(name MATCHES "${foreign}" OR name IN_LIST linker_defined)
      continue()
    endif()
    list(APPEND actual ${name})
  endif()
endforeach()

set(unexpected ${actual})
list(REMOVE_ITEM unexpected ${expected})
set(missing ${expected})
if(actual)
  list(REMOVE_ITEM missing ${actual})
endif()
if(unexpected OR missing)
  set(report "${LIBRARY} does not export exactly the expected symbols:")
  foreach(name IN LISTS unexpected)
    string(APPEND report "\n  + ${name}  (defined, not expected)")
  endforeach()
  foreach(name IN LISTS missing)
    string(APPEND report "\n  - ${name}  (expected, not defined)")
  endforeach()
  message(FATAL_ERROR "${report}")
endif()
