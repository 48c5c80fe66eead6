/*
 * The three public headers in one translation unit, for clang-cl in MSVC
 * mode as C and as C++, with the default calling convention and with /Gz:
 * each exported function converts to a pointer of its NATWICK_CALL type, so
 * a declaration that loses the convention fails under /Gz on 32-bit.
 */
#include <natwick.h>
#include <natwick_debug.h>
#include <natwick_report.h>

typedef int32_t(NATWICK_CALL* StunInitFunction)(void);
typedef int32_t(NATWICK_CALL* StunGetNatTypeFunction)(const char*, const char*, int32_t,
                                                      const char*, int32_t, int32_t*);
typedef int32_t(NATWICK_CALL* StunGetNatIpFunction)(char**);
typedef int32_t(NATWICK_CALL* NatReportRunFunction)(const char*, const char*, int32_t, int32_t,
                                                    const char*, int32_t, int32_t, NatReport*);
typedef void(NATWICK_CALL* SetDebugSinkFunction)(NatwickDebugSink, void*);

static void NATWICK_CALL IgnoreText(const char* text, void* context)
{
    (void)text;
    (void)context;
}

int HeadersAllFunctions(void);
int HeadersAllFunctions(void)
{
    StunInitFunction init = Stun_Init;
    StunInitFunction finit = Stun_Finit;
    StunGetNatTypeFunction getNatType = Stun_GetNATType;
    StunGetNatIpFunction getNatIp = Stun_GetNATIP;
    NatReportRunFunction run = NatReport_Run;
    SetDebugSinkFunction setSink = OSAL_SetDebugSink;
    NatwickDebugSink sink = IgnoreText;
    return init != 0 && finit != 0 && getNatType != 0 && getNatIp != 0 && run != 0 &&
           setSink != 0 && sink != 0 && NAT_OK == 0 && NAT_ERR_BAD_ARGUMENT < 0;
}
