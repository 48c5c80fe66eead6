// POSIX part of the runtime layer's header: the native mutex, the export
// macros and the system resolver.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#define OSAL_API __attribute__((visibility("default")))
#define OSAL_INLINE_EXPORT __attribute__((used, visibility("default")))

typedef pthread_mutex_t OSAL_NativeMutex;
