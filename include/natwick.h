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
 *
 * Output: the library writes to the application's own streams. A detection
 * prints its address-resolution lines and one information line to standard
 * output. Its diagnostic lines (starting "vela: ", some without a line end) go
 * to the runtime's debug output: standard error by default on Linux, the
 * debugger (OutputDebugStringA) on Windows. natwick_debug.h routes them into
 * the application's own log.
 */
#ifndef NATWICK_H
#define NATWICK_H

#include <stdint.h>

/* NATWICK_API: dllexport while building the DLL, dllimport for its users,
 * nothing for a static library (define NATWICK_STATIC), default visibility on
 * ELF. */
#if defined(NATWICK_STATIC)
#define NATWICK_API
#elif defined(_WIN32)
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

/* Status of Stun_GetNATType. Values are fixed and never change. All but
 * NAT_OK and NAT_ERR_BAD_RESPONSE arise before any request is sent. */
enum NatStatus {
    /* the detection ran; the NAT type code was stored */
    NAT_OK = 0,
    /* the local or a server address text is null, or natType is null */
    NAT_ERR_NULL_TEXT = -1,
    /* the resolver rejected the local address text */
    NAT_ERR_LOCAL_RESOLVE = -2,
    /* the local address is neither IPv4 nor IPv6 */
    NAT_ERR_LOCAL_FAMILY = -3,
    /* the UDP socket could not be created (or the system ran out of resources) */
    NAT_ERR_SOCKET = -4,
    /* the socket could not be bound to the local address */
    NAT_ERR_BIND = -5,
    /* the resolver rejected the first server address text */
    NAT_ERR_SERVER1_RESOLVE = -6,
    /* the first server address is neither IPv4 nor IPv6, or not of the local
     * address's family */
    NAT_ERR_SERVER1_FAMILY = -7,
    /* the resolver rejected the second server address text */
    NAT_ERR_SERVER2_RESOLVE = -8,
    /* the second server address is neither IPv4 nor IPv6, or not of the local
     * address's family */
    NAT_ERR_SERVER2_FAMILY = -9,
    /* requests were sent, and the server answered a mapping test (the first,
     * or the one to its second address) with a body that cannot be read: not
     * XML, no Response, Client, Address or Port, or an Address that is no
     * plain IPv4 or IPv6 address text (as inet_pton reads them; 64
     * characters or more included) */
    NAT_ERR_BAD_RESPONSE = -10,
    /* a server port is outside 1..65535 */
    NAT_ERR_BAD_PORT = -11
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
 * server2Ip:server2Port. All texts are numeric IPv4 or IPv6 addresses of one
 * family, owned by the caller and only read. Blocks for up to about ten
 * seconds when tests go unanswered.
 *
 * server2Port is the server's primary port on its second address (the same
 * port as server1Port on a natwick-server with default settings, 3478), not
 * the port that answers change requests (3479). The answer to the second test
 * comes from that other port; a NAT that has seen it may keep the pair
 * (public address and port, that server port) taken and give the third test
 * a new mapping, and a port-restricted cone then reads as symmetric.
 *
 * localIp is the address the host really sends from: a wildcard address never
 * equals the address the server reports, so such a host always looks
 * translated.
 *
 * Returns NAT_OK and stores one of the NatType codes through natType, or
 * returns a negative NatStatus and leaves *natType as it was. Prints
 * resolution lines to standard output and test lines to the debug output.
 */
NATWICK_API int32_t Stun_GetNATType(const char* localIp, const char* server1Ip, int32_t server1Port,
                                    const char* server2Ip, int32_t server2Port, int32_t* natType);

/*
 * Stores into *natIp the location of the public IP address text that the
 * server reported to the first test of the last detection that returned
 * NAT_OK with a type other than NAT_UDP_BLOCKED (empty before that). A
 * detection that returns a negative status, NAT_ERR_BAD_RESPONSE included, or
 * finds UDP blocked leaves the text as it was. The location stays the same
 * and valid while the library is loaded; the text belongs to the library:
 * read it, do not write or free it, and do not read it while a detection
 * runs. Always returns 1; a null natIp is ignored.
 */
NATWICK_API int32_t Stun_GetNATIP(char** natIp);

#ifdef __cplusplus
}
#endif

#endif /* NATWICK_H */
