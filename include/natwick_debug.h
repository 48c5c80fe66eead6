/*
 * natwick's diagnostic lines, routed into the application's own log.
 *
 * A detection writes its diagnostic lines ("vela: begin send 30001", the
 * time-outs of unanswered tests, failures of the XML bodies) through the
 * runtime library's debug output: by default standard error on Linux and the
 * debugger (OutputDebugStringA) on Windows. Once a sink is set, every such
 * text reaches the sink instead, byte for byte, on the thread that wrote it.
 * Some lines end with a line feed, most without one: treat each call as one
 * record.
 *
 * This function lives in the runtime library that natwick and natwick_report
 * import (libnatwick-osal on Linux, osal.dll on Windows): a program that calls
 * it links that library as well as natwick.
 */
#ifndef NATWICK_DEBUG_H
#define NATWICK_DEBUG_H

/* NATWICK_CALL, the calling convention of the function and of the sink. */
#include "natwick.h"

#if defined(NATWICK_STATIC)
#define NATWICK_DEBUG_API
#elif defined(_WIN32)
#define NATWICK_DEBUG_API __declspec(dllimport)
#else
#define NATWICK_DEBUG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one debug text, NUL-terminated, and the context given with it.
 * Declare the sink NATWICK_CALL too: void NATWICK_CALL MySink(...). */
typedef void(NATWICK_CALL* NatwickDebugSink)(const char* text, void* context);

/*
 * Sends every later debug text to sink, with context; a null sink restores
 * the default output. Set it before the first detection and not while
 * another thread may write debug output (a detection or Stun_Init running);
 * the sink must stay callable until it is replaced.
 */
NATWICK_DEBUG_API void NATWICK_CALL OSAL_SetDebugSink(NatwickDebugSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* NATWICK_DEBUG_H */
