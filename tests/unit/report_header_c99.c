/*
 * The report's public header compiled as strict C99: every constant, the
 * struct and the function are used here, so a C++-only construct or a broken
 * declaration in natwick_report.h fails the build.
 */
#include <stddef.h>

#include "natwick_report.h"

/* This spells out the full signature with its calling convention. The initialisation of
   runFunction then makes the compiler compare it with the declaration in the header. */
typedef int32_t(NATWICK_CALL* NatReportRunFunction)(const char*, const char*, int32_t, int32_t,
                                                    const char*, int32_t, int32_t, NatReport*);

/* The functions have external linkage, so declaring them first avoids warnings about missing
   prototypes. */
int32_t report_header_c99_constants(void);
int32_t report_header_c99_run_once(void);

static const NatReportRunFunction runFunction = NatReport_Run;

int32_t report_header_c99_constants(void)
{
    /* C requires constant expressions in a static initialiser, so a name that stopped being a
       compile-time constant would fail here. */
    static const int32_t values[] = {
        NAT_ERR_BAD_ARGUMENT,
        NAT_BEHAVIOUR_UNKNOWN,
        NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT,
        NAT_BEHAVIOUR_ADDRESS_DEPENDENT,
        NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT,
        NAT_ANSWER_UNKNOWN,
        NAT_ANSWER_YES,
        NAT_ANSWER_NO,
        NAT_REPORT_DEFAULT_WAIT_MS,
        NAT_REPORT_MIN_WAIT_MS,
        NAT_REPORT_MAX_WAIT_MS,
    };
    int32_t sum = 0;
    size_t i;
    for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
        sum += values[i];
    }
    return sum;
}

int32_t report_header_c99_run_once(void)
{
    NatReport report;
    int32_t status;
    /* Only size is set before the call; the other fields are still uninitialised. */
    report.size = (uint32_t)sizeof report;
    status = runFunction("127.0.0.1", "127.0.0.1", 3478, 3479, "127.0.0.2", 3478, 0, &report);
    /* The fields are read only after NAT_OK. On another status the code itself is returned and the
       report is not touched. */
    return status == NAT_OK ? report.natType + report.mapping + report.filtering +
                                  report.hairpinning + report.portPreservation +
                                  (int32_t)report.publicPort + (int32_t)report.elapsedMs +
                                  (int32_t)report.publicIp[0] + (int32_t)report.localPort
                            : status;
}
