/*
 * The three public headers in one translation unit, for clang-cl in MSVC
 * mode as C and as C++, with the default calling convention and with /Gz:
 * each exported function, and a __cdecl sink, convert to pointers of
 * explicitly __cdecl types, so a declaration that loses its convention
 * fails under /Gz on 32-bit.
 */
#include <natwick.h>
#include <natwick_debug.h>
#include <natwick_report.h>

typedef int32_t(__cdecl* StunInitFunction)(void);
typedef int32_t(__cdecl* StunGetNatTypeFunction)(const char*, const char*, int32_t, const char*,
                                                 int32_t, int32_t*);
typedef int32_t(__cdecl* StunGetNatIpFunction)(char**);
typedef int32_t(__cdecl* NatReportRunFunction)(const char*, const char*, int32_t, int32_t,
                                               const char*, int32_t, int32_t, NatReport*);
typedef int32_t(__cdecl* NatLifetimeRunFunction)(const char*, const char*, int32_t, int32_t,
                                                 NatLifetimeProgress, void*, NatLifetime*);
typedef int32_t(__cdecl* NatReportRunStunFunction)(const char*, const char*, int32_t, int32_t,
                                                   NatReport*);
typedef void(__cdecl* SetDebugSinkFunction)(NatwickDebugSink, void*);

static void __cdecl IgnoreText(const char* text, void* context)
{
    (void)text;
    (void)context;
}

static int32_t __cdecl IgnoreProgress(const NatLifetime* soFar, void* context)
{
    (void)soFar;
    (void)context;
    return 0;
}

int HeadersAllFunctions(void);
int HeadersAllFunctions(void)
{
    StunInitFunction init = Stun_Init;
    StunInitFunction finit = Stun_Finit;
    StunGetNatTypeFunction getNatType = Stun_GetNATType;
    StunGetNatIpFunction getNatIp = Stun_GetNATIP;
    NatReportRunFunction run = NatReport_Run;
    NatLifetimeRunFunction lifetime = NatLifetime_Run;
    NatReportRunStunFunction runStun = NatReport_RunStun;
    NatLifetimeRunFunction lifetimeStun = NatLifetime_RunStun;
    NatLifetimeProgress progress = IgnoreProgress;
    SetDebugSinkFunction setSink = OSAL_SetDebugSink;
    NatwickDebugSink sink = IgnoreText;
    return init != 0 && finit != 0 && getNatType != 0 && getNatIp != 0 && run != 0 &&
           lifetime != 0 && runStun != 0 && lifetimeStun != 0 && progress != 0 && setSink != 0 &&
           sink != 0 && NAT_OK == 0 && NAT_ERR_BAD_ARGUMENT < 0 &&
           NAT_ERR_LIFETIME_UNMEASURED < 0 && NAT_STUN_ONE_ADDRESS < 0 &&
           NAT_PROTOCOL_RFC5780 == 5780;
}
