/*
 * A program that uses natwick.h alone, as an application outside this
 * repository does: checks that the header's version numbers and text agree,
 * prints the text, and runs one detection.
 * usage: detect LOCAL_IP SERVER1_IP PORT1 SERVER2_IP PORT2
 */
#include <natwick.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    char numbers[40];
    int32_t natType = 0;
    char* natIp = NULL;
    int32_t status;
    if (argc != 6) {
        fprintf(stderr, "usage: detect LOCAL_IP SERVER1_IP PORT1 SERVER2_IP PORT2\n");
        return 2;
    }
    snprintf(numbers, sizeof numbers, "%d.%d.%d", NATWICK_VERSION_MAJOR, NATWICK_VERSION_MINOR,
             NATWICK_VERSION_PATCH);
    if (strcmp(numbers, NATWICK_VERSION) != 0) {
        fprintf(stderr, "detect: version numbers %s, version text %s\n", numbers, NATWICK_VERSION);
        return 3;
    }
    printf("version %s\n", NATWICK_VERSION);
    if (Stun_Init() != 1) {
        fprintf(stderr, "detect: Stun_Init failed\n");
        return 1;
    }
    status = Stun_GetNATType(argv[1], argv[2], atoi(argv[3]), argv[4], atoi(argv[5]), &natType);
    Stun_GetNATIP(&natIp);
    printf("status %d type %d public %s\n", (int)status, (int)natType, natIp);
    Stun_Finit();
    return status == NAT_OK ? 0 : 1;
}
