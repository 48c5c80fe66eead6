/*
 * A program that takes over the library's debug lines (natwick_debug.h), so
 * that it calls the runtime library itself: runs one detection with a sink
 * that counts the debug texts, and prints the count.
 * usage: debug_sink LOCAL_IP SERVER1_IP PORT1 SERVER2_IP PORT2
 */
#include <natwick.h>
#include <natwick_debug.h>
#include <stdio.h>
#include <stdlib.h>

static void NATWICK_CALL CountText(const char* text, void* context)
{
    if (text != NULL) {
        ++*(int*)context;
    }
}

int main(int argc, char** argv)
{
    int texts = 0;
    int32_t natType = 0;
    int32_t status;
    if (argc != 6) {
        fprintf(stderr, "usage: debug_sink LOCAL_IP SERVER1_IP PORT1 SERVER2_IP PORT2\n");
        return 2;
    }
    OSAL_SetDebugSink(CountText, &texts);
    if (Stun_Init() != 1) {
        fprintf(stderr, "debug_sink: Stun_Init failed\n");
        return 1;
    }
    status = Stun_GetNATType(argv[1], argv[2], atoi(argv[3]), argv[4], atoi(argv[5]), &natType);
    Stun_Finit();
    OSAL_SetDebugSink(NULL, NULL);
    printf("status %d type %d debug texts %s\n", (int)status, (int)natType,
           texts > 0 ? "received" : "none");
    return status == NAT_OK ? 0 : 1;
}
