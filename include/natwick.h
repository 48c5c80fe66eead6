/*
 * natwick: learn which kind of NAT or firewall lies between this host and the
 * public network, and which public IP address its UDP traffic carries.
 *
 * Calling order: Stun_Init (must return 1), then any number of
 * Stun_GetNATType and Stun_GetNATIP calls, then one Stun_Finit for every
 * Stun_Init that returned 1.
 *
 * Threads: the library starts no threads and every call runs on the caller's
 * thread. Stun_Init and Stun_Finit may be called from any thread at any time.
 * Stun_GetNATType and Stun_GetNATIP share process-wide state without a lock:
 * an application that detects from several threads serialises its detections.
 */
#ifndef NATWICK_H
#define NATWICK_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(NATWICK_BUILDING_LIBRARY)
#define NATWICK_API __declspec(dllexport)
#else
#define NATWICK_API __declspec(dllimport)
#endif
#else
#define NATWICK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of Stun_GetNATType. Values are fixed and never change. */
enum NatStatus {
    NAT_OK = 0,                   /* the detection ran; the NAT type code was stored */
    NAT_ERR_NULL_TEXT = -1,       /* the local or a server address text is null, or natType is null */
    NAT_ERR_LOCAL_RESOLVE = -2,   /* the resolver rejected the local address text */
    NAT_ERR_LOCAL_FAMILY = -3,    /* the local address is neither IPv4 nor IPv6 */
    NAT_ERR_SOCKET = -4,          /* the UDP socket could not be created (or the system
                                     ran out of resources) */
    NAT_ERR_BIND = -5,            /* the socket could not be bound to the local address */
    NAT_ERR_SERVER1_RESOLVE = -6, /* the resolver rejected the first server address text */
    NAT_ERR_SERVER1_FAMILY = -7,  /* the first server address is neither IPv4 nor IPv6 */
    NAT_ERR_SERVER2_RESOLVE = -8, /* the resolver rejected the second server address text */
    NAT_ERR_SERVER2_FAMILY = -9,  /* the second server address is neither IPv4 nor IPv6 */
    NAT_ERR_BAD_RESPONSE = -10    /* the server answered a mapping test with a body that
                                     names no address and port */
};

/* NAT type codes stored by Stun_GetNATType. Values are fixed and never change. */
enum NatType {
    NAT_FULL_CONE = 1,            /* a NAT that lets any host answer through the mapping */
    NAT_RESTRICTED_CONE = 2,      /* same mapping to every server address; answers only
                                     from addresses this host has sent to */
    NAT_PORT_RESTRICTED_CONE = 3, /* same mapping to every server address; answers only
                                     from address and port pairs this host has sent to */
    NAT_SYMMETRIC = 4,            /* a new mapping for each destination */
    NAT_OPEN_INTERNET = 5,        /* no translation, no filtering */
    NAT_SYMMETRIC_FIREWALL = 6,   /* no translation, but unsolicited answers are dropped */
    NAT_UDP_BLOCKED = 7,          /* the first server never answered */
    NAT_SECOND_SERVER_FAILED = 8  /* a NAT; the server's second address never answered */
};

/*
 * Starts the library's runtime. Calls are counted; only the first starts it.
 * Returns 1 when the runtime is started (now or before), 0 when starting failed
 * (a later call tries again).
 */
NATWICK_API int32_t Stun_Init(void);

/*
 * Undoes one Stun_Init; the call that brings the count to zero stops the
 * runtime. Always returns 1.
 */
NATWICK_API int32_t Stun_Finit(void);

/*
 * Runs one detection from a UDP socket bound to localIp (port chosen by the
 * system) against a detection server at server1Ip:server1Port and
 * server2Ip:server2Port. All texts are numeric IPv4 or IPv6 addresses, owned
 * by the caller and only read. Blocks for up to about ten seconds when tests
 * go unanswered.
 *
 * Returns NAT_OK and stores one of the NatType codes through natType, or
 * returns a negative NatStatus and leaves *natType as it was. Prints
 * resolution lines to standard output and test lines to the debug output.
 */
NATWICK_API int32_t Stun_GetNATType(const char* localIp, const char* server1Ip,
                                    int32_t server1Port, const char* server2Ip,
                                    int32_t server2Port, int32_t* natType);

/*
 * Stores into *natIp the location of the public IP address text that the
 * server reported to the last detection whose first test was answered (empty
 * before that). The location stays the same and valid while the library is
 * loaded; the text belongs to the library: read it, do not write or free it,
 * and do not read it while a detection runs. Always returns 1.
 */
NATWICK_API int32_t Stun_GetNATIP(char** natIp);

#ifdef __cplusplus
}
#endif

#endif /* NATWICK_H */
