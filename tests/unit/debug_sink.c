/*
 * A C application routes natwick's diagnostic lines into its own log through
 * natwick_debug.h: the sink receives each text as the library wrote it, and
 * a null sink restores the default output.
 */
#include <stdio.h>
#include <string.h>

#include "natwick.h"
#include "natwick_debug.h"

#define LOG_CAPACITY 16

struct Log {
    int count;
    char records[LOG_CAPACITY][128];
};

static void NATWICK_CALL Collect(const char* text, void* context)
{
    struct Log* log = (struct Log*)context;
    if (log->count < LOG_CAPACITY) {
        snprintf(log->records[log->count], sizeof log->records[0], "%s", text);
    }
    ++log->count;
}

static int Expect(int condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "debug_sink: %s\n", what);
    }
    return condition ? 0 : 1;
}

int main(void)
{
    struct Log log;
    int32_t natType = -1;
    int32_t status;
    int failures = 0;
    memset(&log, 0, sizeof log);

    OSAL_SetDebugSink(Collect, &log);
    failures += Expect(Stun_Init() == 1, "Stun_Init failed");
    /* A refused port: the line is written before anything is resolved or sent. */
    status = Stun_GetNATType("127.0.0.1", "127.0.0.1", 0, "127.0.0.2", 3478, &natType);
    OSAL_SetDebugSink(NULL, NULL);
    /* Back on the default output: the sink hears nothing more. */
    Stun_GetNATType("127.0.0.1", "127.0.0.1", 70000, "127.0.0.2", 3478, &natType);
    Stun_Finit();

    failures += Expect(status == NAT_ERR_BAD_PORT, "port 0 was not refused");
    failures += Expect(natType == -1, "a refused detection stored a type");
    failures += Expect(log.count == 2, "the sink did not get exactly two texts");
    failures += Expect(strcmp(log.records[0], "vela: Natwick Init Success") == 0,
                       "first text is not the start line, byte for byte");
    failures += Expect(strcmp(log.records[1], "vela: bad server port 0\n") == 0,
                       "second text is not the port line, byte for byte");
    return failures == 0 ? 0 : 1;
}
