/*
 * The public header compiled as strict C99: every constant and every
 * function of it is used here, so a C++-only construct or a broken
 * declaration in natwick.h fails the build.
 */
#include <stddef.h>

#include "natwick.h"

/* Function pointers of the exact exported types; a changed signature no
 * longer converts without a diagnostic. */
typedef int32_t(NATWICK_CALL* StunInitFunction)(void);
typedef int32_t(NATWICK_CALL* StunFinitFunction)(void);
typedef int32_t(NATWICK_CALL* StunGetNatTypeFunction)(const char*, const char*, int32_t,
                                                      const char*, int32_t, int32_t*);
typedef int32_t(NATWICK_CALL* StunGetNatIpFunction)(char**);

int32_t header_c99_statuses(void);
int32_t header_c99_types(void);
int32_t header_c99_detect_once(void);
const char* header_c99_version(void);

/* The version numbers are integer constants that the preprocessor can compare. */
#if NATWICK_VERSION_MAJOR < 0 || NATWICK_VERSION_MINOR < 0 || NATWICK_VERSION_PATCH < 0
#error "the version numbers of natwick.h are not numbers"
#endif

static const StunInitFunction initFunction = Stun_Init;
static const StunFinitFunction finitFunction = Stun_Finit;
static const StunGetNatTypeFunction getNatTypeFunction = Stun_GetNATType;
static const StunGetNatIpFunction getNatIpFunction = Stun_GetNATIP;

int32_t header_c99_statuses(void)
{
    static const enum NatStatus statuses[] = {
        NAT_OK,
        NAT_ERR_NULL_TEXT,
        NAT_ERR_LOCAL_RESOLVE,
        NAT_ERR_LOCAL_FAMILY,
        NAT_ERR_SOCKET,
        NAT_ERR_BIND,
        NAT_ERR_SERVER1_RESOLVE,
        NAT_ERR_SERVER1_FAMILY,
        NAT_ERR_SERVER2_RESOLVE,
        NAT_ERR_SERVER2_FAMILY,
        NAT_ERR_BAD_RESPONSE,
        NAT_ERR_BAD_PORT,
    };
    int32_t sum = 0;
    size_t i;
    for (i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
        sum += (int32_t)statuses[i];
    }
    return sum;
}

int32_t header_c99_types(void)
{
    static const enum NatType types[] = {
        NAT_FULL_CONE,   NAT_RESTRICTED_CONE,      NAT_PORT_RESTRICTED_CONE,
        NAT_SYMMETRIC,   NAT_OPEN_INTERNET,        NAT_SYMMETRIC_FIREWALL,
        NAT_UDP_BLOCKED, NAT_SECOND_SERVER_FAILED,
    };
    int32_t sum = 0;
    size_t i;
    for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
        sum += (int32_t)types[i];
    }
    return sum;
}

/* The version text is a string literal: it concatenates with others. */
const char* header_c99_version(void)
{
    return "natwick " NATWICK_VERSION;
}

/* The calling order of the header's comment, through the pointers. */
int32_t header_c99_detect_once(void)
{
    int32_t natType = NAT_UDP_BLOCKED;
    char* natIp = 0;
    int32_t status;
    if (initFunction() != 1) {
        return NAT_ERR_SOCKET;
    }
    status = getNatTypeFunction("0.0.0.0", "192.0.2.1", 3478, "192.0.2.2", 3479, &natType);
    getNatIpFunction(&natIp);
    finitFunction();
    return status == NAT_OK ? natType : status;
}
