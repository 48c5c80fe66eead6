// Windows part of the runtime layer's header: Winsock, the native mutex (a
// critical section), the export macros and the system resolver.
#pragma once

// inet_pton, inet_ntop and the numeric-host resolver need Windows Vista.
#if !defined(_WIN32_WINNT)
#define _WIN32_WINNT 0x0600
#endif
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
// winsock2.h brings windows.h with it, after keeping the old winsock.h out.
#include <winsock2.h>
#include <ws2tcpip.h>

// osal.dll exports its operations; everyone else imports them, except a
// static build, which links the runtime into the program.
#if defined(NATWICK_STATIC)
#define OSAL_API
#elif defined(OSAL_BUILDING_RUNTIME)
#define OSAL_API __declspec(dllexport)
#else
#define OSAL_API __declspec(dllimport)
#endif
#define OSAL_INLINE_EXPORT __declspec(dllexport)

typedef CRITICAL_SECTION OSAL_NativeMutex;
