/*
 * A program that uses natwick_report.h alone, as an application outside
 * this repository does: runs one report and prints its type, public address
 * and behaviours.
 * usage: report LOCAL_IP SERVER1_IP PORT1 ALT_PORT1 SERVER2_IP PORT2
 */
#include <natwick_report.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    NatReport report;
    int32_t status;
    if (argc != 7) {
        fprintf(stderr, "usage: report LOCAL_IP SERVER1_IP PORT1 ALT_PORT1 SERVER2_IP PORT2\n");
        return 2;
    }
    report.size = sizeof report;
    status = NatReport_Run(argv[1], argv[2], atoi(argv[3]), atoi(argv[4]), argv[5], atoi(argv[6]),
                           0, &report);
    if (status != NAT_OK) {
        printf("status %d\n", (int)status);
        return 1;
    }
    printf("status %d type %d public %s mapping %d filtering %d hairpinning %d\n", (int)status,
           (int)report.natType, report.publicIp, (int)report.mapping, (int)report.filtering,
           (int)report.hairpinning);
    return 0;
}
