/*
 * An MSVC-ABI C program without a C runtime: a detection through natwick.dll
 * and a report through natwick_report.dll against the server at
 * 127.0.0.1/127.0.0.2, ports NATWICK_TEST_PORT (primary) and
 * NATWICK_TEST_ALT_PORT, given at compile time. The entry point's return
 * value is the exit code: the NAT type code when both succeed and agree,
 * 100 and more for a failure.
 */
#include <natwick.h>
#include <natwick_report.h>

#include "console.h"

int __cdecl DetectAndReport(void)
{
    int32_t natType = 0;
    char* natIp = 0;
    int32_t status;
    NatReport report;
    if (Stun_Init() != 1) {
        return 101;
    }
    status = Stun_GetNATType("127.0.0.1", "127.0.0.1", NATWICK_TEST_PORT, "127.0.0.2",
                             NATWICK_TEST_PORT, &natType);
    Stun_GetNATIP(&natIp);
    ConsoleWriteResult("detection", status, natType, natIp);
    Stun_Finit();
    if (status != NAT_OK) {
        return 102;
    }

    report.size = sizeof report;
    status = NatReport_Run("127.0.0.1", "127.0.0.1", NATWICK_TEST_PORT, NATWICK_TEST_ALT_PORT,
                           "127.0.0.2", NATWICK_TEST_PORT, 0, &report);
    if (status != NAT_OK) {
        ConsoleWriteResult("report", status, 0, "");
        return 103;
    }
    ConsoleWriteResult("report", status, report.natType, report.publicIp);
    return report.natType == natType ? natType : 104;
}
