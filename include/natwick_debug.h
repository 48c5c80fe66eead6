/*
 * natwick's debug output. The library writes a line for each test it runs to
 * the debug output of its runtime library (by default: standard error). An
 * application can take those lines over with a sink.
 *
 * The function below belongs to the runtime library, not to libnatwick: a
 * program that calls it links with both (pkg-config's Libs and the CMake
 * target natwick::natwick carry both).
 */
#ifndef NATWICK_DEBUG_H
#define NATWICK_DEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sets the function that receives each debug text, with a context pointer
 * handed back to it on every call; the text belongs to the runtime and lives
 * for the call only. A null sink restores the default. Not to be called while
 * another thread writes debug output (a detection runs).
 */
void OSAL_SetDebugSink(void (*sink)(const char* text, void* context), void* context);

#ifdef __cplusplus
}
#endif

#endif /* NATWICK_DEBUG_H */
