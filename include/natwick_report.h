/*
 * natwick_report: the whole picture of a path in about a second: the NAT type
 * code that Stun_GetNATType would give, the public address and port, the
 * mapping and filtering behaviour in RFC 4787 terms, hairpinning and port
 * preservation.
 *
 * A library of its own beside natwick (libnatwick_report, natwick_report.dll)
 * that speaks to the same detection server with the same messages. It keeps
 * no state of its own apart from a request sequence counter, and it shares
 * none with natwick: a report never changes what Stun_GetNATIP hands out nor
 * the sequences of natwick's requests, and needs no Stun_Init.
 *
 * How a report tests. Three UDP sockets X, Y and Z are bound to localIp
 * (ports chosen by the system). Every test is a request sent in copies, one
 * every tenth of the wait (every 50 ms at the default wait) until it is
 * answered, and every copy carries a sequence of its own; an answer counts
 * only when it reaches the test's own socket with one of the test's
 * sequences, within the test's phase, from where the test's route says (see
 * below). The tests run in two phases, so that no test opens a NAT filter,
 * per socket or host-wide, for another test's answer:
 *
 *   phase 1 (nothing is sent anywhere but A:P, the first server address and
 *   port):
 *     X  mapping request to A:P                 -> public address and port
 *     Y  mapping request to A:P                 -> Y's public address and port
 *     Y  change-address-and-port request to A:P (answered from B:Q)
 *     Z  change-port request to A:P             (answered from A:Q)
 *   phase 2:
 *     X  mapping request to A:Q (server1AltPort; skipped when it is 0)
 *     X  mapping request to B:P (the second address, server2Port)
 *     X  mapping request to B:Q (server1AltPort on the second address;
 *        skipped when it is 0)
 *     X and Y send to each other's public address and port (hairpinning;
 *     only to an address that passes the checks at hairpinning below)
 *   X's three requests of phase 2 leave back to back in that order, before
 *   the hairpin datagrams, so that no other flow of the report takes a
 *   public port between their mappings (see portAllocation).
 *
 * A phase ends as soon as every test that can still change the result is
 * answered or given up; a report whose first test goes unanswered ends after
 * phase 1. Answered tests cost about one round trip per phase.
 *
 * Where an answer must come from. An answer to a server test counts only
 * when it comes from the address and port that the test's route names, as
 * the caller gave them: a mapping request's from the endpoint it was sent to
 * (A:P, A:Q, B:P or B:Q), Y's change-address-and-port request's from B:Q,
 * Z's change-port request's from A:Q (with server1AltPort 0, from any port
 * of B, or of A, but P). A datagram that carries a test's sequence and the
 * answer command but comes from elsewhere is foreign: it changes nothing
 * (not the test, not the loss) and is counted (foreignAnswers). A server
 * with one address, or one that ignores change requests and answers them
 * from A:P, thus reads as the filtering it really tested, never as a full
 * cone. Hairpin datagrams come from the NAT's mapping of the peer, which no
 * route names: they count from any sender, on the peer's socket, with one
 * of the peer's sequences and the mapping request's command.
 *
 * What an answer must say. An answer to a mapping request must report a
 * mapping: a plain IPv4 or IPv6 address and a port other than 0. One that
 * does not, a truncated one among them, is unreadable: it is dropped as if
 * it had not come and counted (unreadableAnswers), and its test stays open
 * while it has copies and time, so a later copy's answer counts. Only a test
 * whose wait ends with nothing but unreadable answers ends the report with
 * NAT_ERR_BAD_RESPONSE.
 *
 * Silence is taken as a verdict only when it is evidence. The server answers
 * every copy it receives, so the copies of the tests that were answered at
 * all tell how many round trips the path loses (counted over copies sent at
 * least one observed round trip earlier, across the report so far). An
 * unanswered test is given up at the end of its phase's wait when, at the
 * upper end of a one-sided 90 % confidence interval of that loss, the chance
 * that every one of its copies or their answers was lost is below one in a
 * thousand; until then it goes on sending copies and waiting. On a clean
 * path an unanswered test thus costs one wait (its ten copies suffice), as
 * before; on a lossy path a phase takes longer, and a whole report takes at
 * most four waits (2 s with the default wait) however much is lost, and
 * however many datagrams arrive: the sockets are read in bounded batches
 * between the moments that something is due. Where
 * nothing at all is answered there is no estimate: the report then takes the
 * copies of one wait as enough and reads UDP blocked after it. Hairpin
 * datagrams go out at most ten times each; their silence reads "no" only
 * when it is evidence at the loss measured, and unknown otherwise; copies
 * whose send the system refused never left, and are no evidence.
 *
 * Requests to the server: at most 60 in one report, however much is lost.
 * Phase 1 keeps 30 of them back for phase 2 (one wait's copies of its three
 * server tests), except for X's mapping request while it is unanswered
 * (without its answer there is no phase 2). A detection sends at most 60 on
 * a path that loses nothing, so that a host that runs both at once stays
 * within natwick-server's default per-source burst of 120 even before the
 * bucket refills. On a lossy path a test of the detection whose first
 * attempts go unanswered sends up to 25 copies, so a detection sends up to
 * 100, and the two up to 160: more than the burst, within the limit only
 * because the detection's attempts come a second apart while the bucket
 * refills in 20 ms (at the default 6,000 requests a second).
 *
 * Output: nothing on standard output. The only debug output (natwick_debug.h)
 * is the answer reader's line about a body that it cannot read, as natwick
 * writes it, once for each such answer.
 *
 * Threads: NatReport_Run runs on the caller's thread and starts none. Calls
 * on several threads at once share only the sequence counter, which is
 * atomic.
 */
#ifndef NATWICK_REPORT_H
#define NATWICK_REPORT_H

#include <stdint.h>

/* NatStatus (the statuses), NatType (the type codes) and NATWICK_CALL. */
#include "natwick.h"

/* NATWICK_REPORT_API: dllexport while building the DLL, dllimport for its
 * users, nothing for a static library (define NATWICK_STATIC), default
 * visibility on ELF. */
#if defined(NATWICK_STATIC)
#define NATWICK_REPORT_API
#elif defined(_WIN32)
#if defined(NATWICK_REPORT_BUILDING_LIBRARY)
#define NATWICK_REPORT_API __declspec(dllexport)
#else
#define NATWICK_REPORT_API __declspec(dllimport)
#endif
#else
#define NATWICK_REPORT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The wait per phase when the caller passes 0, and the waits accepted. */
#define NAT_REPORT_DEFAULT_WAIT_MS 500
#define NAT_REPORT_MIN_WAIT_MS 100
#define NAT_REPORT_MAX_WAIT_MS 5000

/* The size of the first NatReport (the fields up to elapsedMs): the least
 * report->size that NatReport_Run accepts. */
#define NAT_REPORT_MIN_SIZE 96

/* A status of NatReport_Run beside those of NatStatus (natwick.h). */
enum NatReportStatus {
    /* waitMs is neither 0 nor within 100..5000, or report->size is below
     * NAT_REPORT_MIN_SIZE */
    NAT_ERR_BAD_ARGUMENT = -12
};

/* A mapping or filtering behaviour, in the terms of RFC 4787. Values are
 * fixed and never change. */
enum NatBehaviour {
    /* the tests that decide it went unanswered, or could not tell */
    NAT_BEHAVIOUR_UNKNOWN = 0,
    /* the same for every remote address and port */
    NAT_BEHAVIOUR_ENDPOINT_INDEPENDENT = 1,
    /* depends on the remote address, not on its port */
    NAT_BEHAVIOUR_ADDRESS_DEPENDENT = 2,
    /* depends on the remote address and port */
    NAT_BEHAVIOUR_ADDRESS_AND_PORT_DEPENDENT = 3
};

/* The answer to a yes-or-no question about the path. Values are fixed. */
enum NatAnswer {
    NAT_ANSWER_UNKNOWN = 0, /* the tests that decide it could not run */
    NAT_ANSWER_YES = 1,
    NAT_ANSWER_NO = 2
};

/* How a NAT allocates the public ports of new mappings, read from the
 * public ports of X's mappings (from A:P, A:Q, B:P and B:Q) and its local
 * port. Values are fixed and never change. */
enum NatPortAllocation {
    /* too few mappings answered to tell (see portAllocation) */
    NAT_PORT_ALLOCATION_UNKNOWN = 0,
    /* every public port equals the local port */
    NAT_PORT_ALLOCATION_PRESERVED = 1,
    /* one public port for every destination (endpoint-independent mapping)
     * that is not the local port */
    NAT_PORT_ALLOCATION_ONE_PORT = 2,
    /* each new mapping takes the port one constant step (portStep) from the
     * one before: a peer can predict the next one */
    NAT_PORT_ALLOCATION_SEQUENTIAL = 3,
    /* new mappings take distinct ports without one step */
    NAT_PORT_ALLOCATION_RANDOM = 4
};

/* The protocol that answered a report or a lifetime (NatReport::protocol,
 * NatLifetime::protocol). Values are fixed and never change. */
enum NatProtocol {
    NAT_PROTOCOL_NONE = 0,    /* nothing answered */
    NAT_PROTOCOL_NATWICK = 1, /* natwick's protocol: NatReport_Run, NatLifetime_Run */
    /* a STUN server that named its other address in CHANGED-ADDRESS, or named
     * none (RFC 3489's Binding, or RFC 8489's without RFC 5780) */
    NAT_PROTOCOL_RFC3489 = 3489,
    /* a STUN server that named its other address in OTHER-ADDRESS */
    NAT_PROTOCOL_RFC5780 = 5780
};

/* Whether a STUN report's change tests used the other address that the
 * server named, and why not (NatReport::stunOtherReason). Values are fixed
 * and never change. */
enum NatStunOtherReason {
    /* used: every change test ran (and always for NatReport_Run) */
    NAT_STUN_OTHER_USED = 0,
    /* the server's answers named no other address */
    NAT_STUN_OTHER_NONE = 1,
    /* the other address is the server's own address and port */
    NAT_STUN_OTHER_SELF = 2,
    /* the other address fails the rules that a hairpin target keeps (see
     * hairpinning): another family, multicast, broadcast, unspecified or
     * reserved, or loopback while the local address is not: nothing is sent
     * to it */
    NAT_STUN_OTHER_REFUSED = 3,
    /* the other address has the server's IP address with another port: only
     * the change-port test and the mapping request to that port ran */
    NAT_STUN_OTHER_SAME_IP = 4,
    /* nothing answered from the other address: each test sent to it went
     * out in one wait's copies, never more, and none was answered */
    NAT_STUN_OTHER_SILENT = 5,
    /* the server answered a change request from its first address and port:
     * it ignores CHANGE-REQUEST, so the change tests tell nothing */
    NAT_STUN_OTHER_IGNORED = 6
};

/*
 * What a report found. The caller sets size to sizeof(NatReport) before the
 * call; later versions of this header only append fields. The library
 * accepts any size from NAT_REPORT_MIN_SIZE up and writes only the fields
 * that lie wholly within size, never a byte past it nor past its own
 * NatReport: a caller built against an older header keeps working, and a
 * newer caller's fields beyond this header's NatReport stay as they were.
 * The library never writes size.
 *
 * "Mapping" below means the public address text and port that the server
 * reported to a mapping request; two mappings are the same when their texts
 * are equal byte for byte and their ports are equal.
 */
typedef struct NatReport {
    /* sizeof(NatReport), set by the caller */
    uint32_t size;
    /* the NatType code that Stun_GetNATType gives on the same path:
     *   X to A:P unanswered                           -> NAT_UDP_BLOCKED
     *   X's mapping equals its local address and port (no translation):
     *     Y's change request answered                 -> NAT_OPEN_INTERNET
     *     unanswered                                  -> NAT_SYMMETRIC_FIREWALL
     *   otherwise (a NAT):
     *     Y's change request answered                 -> NAT_FULL_CONE
     *     X to B:P unanswered                         -> NAT_SECOND_SERVER_FAILED
     *     X's mapping from B:P differs from A:P's     -> NAT_SYMMETRIC
     *     Z's change-port request answered            -> NAT_RESTRICTED_CONE
     *     unanswered                                  -> NAT_PORT_RESTRICTED_CONE */
    int32_t natType;
    /* the public address text that A:P reported to X, NUL-terminated (the
     * text that Stun_GetNATIP would give); empty when X went unanswered */
    char publicIp[64];
    /* the public port that A:P reported to X; 0 when X went unanswered */
    uint16_t publicPort;
    /* the local port that X was bound to */
    uint16_t localPort;
    /* NatBehaviour of the mapping, from X's mappings from A:P, A:Q and B:P:
     *   A:Q's differs from A:P's                      -> address and port dependent
     *   A:Q's equals A:P's, B:P's differs             -> address dependent
     *   B:P's equals A:P's, A:Q's equal or not known  -> endpoint independent
     *   B:P's differs and A:Q's not known, or B:P's
     *   and A:Q's not known, or X unanswered          -> unknown
     * ("Not known": not asked, server1AltPort 0, or unanswered.) A path
     * without translation, whose mappings all equal the local address and
     * port, reads endpoint independent. */
    int32_t mapping;
    /* NatBehaviour of the filtering, from phase 1, when X was answered:
     *   Y's change request answered (from B:Q)        -> endpoint independent
     *   only Z's change-port request answered (A:Q)   -> address dependent
     *   neither                                       -> address and port dependent
     * unknown when X went unanswered. On a path without translation this is
     * the firewall's filtering. */
    int32_t filtering;
    /* NatAnswer: does a datagram sent to the host's own public address and
     * port reach it? X and Y each send to the other's public mapping (from
     * A:P); yes when either arrives, no when neither arrives within the wait.
     * Unknown when the system refused to send every one of them (a
     * broadcast address of the local network, say: nothing left the host).
     * Unknown, with nothing sent, when X's or Y's mapping is not known, when
     * their public addresses differ (a NAT whose address pooling gives X and
     * Y different public addresses reads unknown), or when that address is
     * no ordinary unicast address of the local family: unspecified,
     * multicast, broadcast or reserved, an IPv4 address in IPv6 form, or
     * loopback while the local address is not loopback. The address comes
     * from the server's answers, so this bounds where a forged answer can
     * send natwick's datagrams: twenty small hairpin datagrams at most, to
     * one ordinary unicast address, the same for X and Y. Without
     * translation the public address is the host's own, so the datagrams
     * arrive without passing a NAT: yes. */
    int32_t hairpinning;
    /* NatAnswer: yes when the public port that A:P reported to X equals X's
     * local port, no when it differs, unknown when X went unanswered */
    int32_t portPreservation;
    /* milliseconds from the call's start to its end */
    uint32_t elapsedMs;
    /* The loss that the report measured, for telling a firm answer from one
     * made on a bad path: the round trips it was counted over (the copies of
     * the tests that were answered at all, each sent at least one observed
     * round trip before the report ended), and how many of them lost the
     * copy or its answer. Both 0 when nothing was answered. Added after the
     * first NatReport: written only when size covers them. */
    uint32_t roundTrips;
    uint32_t roundTripsLost;
    /* NatPortAllocation, from the public ports of X's mappings, compared
     * port by port (the address is not compared), the first that holds:
     *   fewer than two of X's mappings known, or A:P's
     *   not known                                     -> unknown
     *   every known port equals the local port        -> preserved
     *   every known port equals A:P's                 -> one port
     *   A:Q's, B:P's and B:Q's ports distinct from
     *   each other and from A:P's, B:P's minus A:Q's
     *   equal to B:Q's minus B:P's                    -> sequential
     *   all four known, at least three distinct ports,
     *   each of A:Q, B:P and B:Q answered to its first
     *   copy                                          -> random
     *   otherwise (two distinct ports, say, which an
     *   address-dependent mapping gives)              -> unknown
     * Preserved and one port thus take two mappings at least (A:P's and
     * one of phase 2), sequential and random all four. The step is read
     * from the three mappings of phase 2 alone, which leave back to back:
     * A:P's mapping came before Y's and Z's flows, which may have taken
     * ports in between. A NAT that allocates in sequence for all its hosts
     * reads random when other hosts' flows take ports between X's; a lost
     * first copy of a phase-2 request reads unknown rather than random.
     * With server1AltPort 0 there are two mappings, which never read
     * sequential or random. Added after roundTripsLost: written only when
     * size covers it. */
    int32_t portAllocation;
    /* the step of a sequential allocation, B:P's port minus A:Q's (negative
     * for a NAT that counts down); 0 for every other allocation. Written
     * only when size covers it. */
    int32_t portStep;
    /* Answers dropped because they could not be read: datagrams that carry
     * one of a mapping request's sequences and the answer command, on its
     * socket, but whose body names no plain IPv4 or IPv6 address and port,
     * or names port 0 (no mapping has it). Each is dropped as if it had not
     * come: its test stays open while it has copies and time, and a later
     * copy's answer counts. A test whose wait ends with nothing but such
     * answers ends the report with NAT_ERR_BAD_RESPONSE. Added after
     * portStep: written only when size covers it. */
    uint32_t unreadableAnswers;
    /* Foreign datagrams, dropped: those that carry one of a server test's
     * sequences and the answer command, on its socket, but come from
     * another address or port than the test's route names (see "where an
     * answer must come from" at the top). Each changes nothing: not the test,
     * not the loss. Added with unreadableAnswers: written only when size
     * covers it. */
    uint32_t foreignAnswers;
    /* The protocol that answered: NAT_PROTOCOL_NATWICK for NatReport_Run;
     * for NatReport_RunStun, NAT_PROTOCOL_RFC5780 when the server named its
     * other address in OTHER-ADDRESS, NAT_PROTOCOL_RFC3489 when it named it
     * in CHANGED-ADDRESS (or named none: a classic or a plain RFC 8489
     * server), 0 when nothing answered. Added after foreignAnswers, with the
     * fields below: written only when size covers them. */
    int32_t protocol;
    /* NatReport_RunStun: the other address text (NUL-terminated) and port
     * that the server's first answer named (OTHER-ADDRESS, else
     * CHANGED-ADDRESS); "" and 0 when it named none, and always for
     * NatReport_Run. */
    char stunOtherIp[64];
    uint16_t stunOtherPort;
    /* NatStunOtherReason: whether the change tests used that address, and
     * if not why; NAT_STUN_OTHER_USED (0) for NatReport_Run. */
    uint16_t stunOtherReason;
    /* NatReport_RunStun: the STUN error responses (400, 420, 500, ...) that
     * answered a test's copies, on its socket, from where its route says:
     * the server's refusal of that test. Such an answer ends no test and
     * is no evidence of filtering; a test answered by nothing else reads
     * as not run (unknown). 0 for NatReport_Run. */
    uint32_t errorAnswers;
} NatReport;

/*
 * Runs one report from localIp against a detection server at server1Ip
 * (ports server1Port, its primary P, and server1AltPort, its other port Q)
 * and server2Ip:server2Port (its second address B with the primary port P).
 * All texts are numeric IPv4 or IPv6 addresses of one family, owned by the
 * caller and only read; no name is ever looked up. server1AltPort 0 skips
 * the tests to A:Q and B:Q. waitMs is the longest wait of each phase: 0 for the
 * default (NAT_REPORT_DEFAULT_WAIT_MS), otherwise 100 to 5000.
 *
 * A wildcard local address (0.0.0.0, ::) is accepted and binds the sockets
 * to every address, but no server reports it as a public address, so such a
 * report always reads as translated (a NAT type of 1 to 4 or 8, never 5 or
 * 6), as Stun_GetNATType does with it; nor is it a loopback address, so a
 * loopback public address reads hairpinning unknown.
 *
 * Starts the runtime library before the tests and stops it after them, so
 * the call needs nothing started beforehand.
 *
 * Returns NAT_OK with *report filled, or a negative status with *report
 * untouched. The statuses have the causes that natwick.h gives them, for
 * the three sockets alike: NAT_ERR_NULL_TEXT also for a null report;
 * NAT_ERR_LOCAL_RESOLVE, NAT_ERR_SERVER1_RESOLVE and NAT_ERR_SERVER2_RESOLVE
 * for a text that is no numeric IPv4 or IPv6 address (NAT_ERR_LOCAL_FAMILY
 * therefore never arises); NAT_ERR_SERVER1_FAMILY and NAT_ERR_SERVER2_FAMILY
 * for a server of another family than localIp; NAT_ERR_SOCKET when a socket
 * cannot be made, and also when the runtime cannot be started; NAT_ERR_BIND
 * when one of the three sockets cannot be bound; NAT_ERR_BAD_RESPONSE when
 * the wait of a mapping request (X's four, Y's one) ends with nothing but
 * answers that cannot be read (see unreadableAnswers); NAT_ERR_BAD_PORT for
 * a server1Port or server2Port outside 1..65535 or a server1AltPort outside
 * 0..65535; NAT_ERR_BAD_ARGUMENT for waitMs and report->size as above, and
 * for nothing else.
 */
NATWICK_REPORT_API int32_t NATWICK_CALL NatReport_Run(const char* localIp, const char* server1Ip,
                                                      int32_t server1Port, int32_t server1AltPort,
                                                      const char* server2Ip, int32_t server2Port,
                                                      int32_t waitMs, NatReport* report);

/*
 * natwick's lifetime measurement: how long a mapping (and the filter that
 * lets its answers in) stays open while nothing is sent on it, measured in
 * parallel on a ladder of delays.
 *
 * How it measures. One UDP socket per rung of the ladder is bound to
 * localIp: a control rung of 1 s, then 5, 10, 15, 20, 30, 45, 60, 90, 120,
 * 180, 240, 300, 360, ... 600 s up to maxSeconds, and maxSeconds itself (a
 * maxSeconds below 5 gives the rungs 1, 2, ... maxSeconds). Each socket
 * first asks the server for a token (a delayed mapping request with delay
 * 0, answered at once as a mapping request, so that the NAT has seen a
 * reply, as it has on any live flow; the answer carries a token for the
 * socket's public address and port, which proves to the server that the
 * socket receives there; sent again every 300 ms until answered, at most
 * three times). Once a socket has its token it sends a delayed mapping
 * request for its rung's delay, with the token, in three copies 300 ms
 * apart; then the sockets stay silent. The server answers each copy once,
 * after the delay, from the address and port the socket sent it to; the
 * answer reaches the socket only if its mapping and filter survived that
 * long idle. An answer counts only from serverIp:serverPort (one from
 * elsewhere is foreign: counted in foreignAnswers, it changes nothing), and
 * a token or mapping request's only when it reports a mapping (an address
 * and a port other than 0; else it is unreadable, counted in
 * unreadableAnswers, and the request stays unanswered). A copy's answer
 * counts when it arrives no earlier than its delay after the copy was sent
 * (less 250 ms); a rung is lost once
 * NAT_LIFETIME_WAIT_MS has passed after its last copy's delay, or after its
 * last token request when no token came. All rungs run at once, so a
 * measurement takes the longest rung plus about two seconds and a round
 * trip. The control rung's socket also sends a mapping request with its
 * token requests while neither is answered, so that a server which gives no
 * token is told from no server at all.
 *
 * The server must accept the ladder's delays: natwick-server answers delays
 * of up to its --max-delay (600 s by default) and owes at most
 * --max-pending-per-source answers to one address (64 by default, room for
 * three for each of the at most 18 rungs), and within each of its workers
 * --max-pending-per-prefix to one IPv6 /64 (256, four ladders). A delayed
 * request that it cannot take is refused at once with a small answer, and
 * the measurement ends with NAT_ERR_LIFETIME_REFUSED; a server that stays
 * silent looks like an expired mapping. Two measurements at once from
 * behind one public address share the per-address bound.
 *
 * Requests: at most six per rung (three token requests, three delayed
 * ones), and three mapping requests on the control rung: 111 for the
 * longest ladder.
 */

/* maxSeconds: 0 for the default; otherwise 2 to 600. */
#define NAT_LIFETIME_DEFAULT_MAX_SECONDS 300
#define NAT_LIFETIME_MIN_SECONDS 2
#define NAT_LIFETIME_MAX_SECONDS 600
/* The most rungs a ladder has, the control rung included. */
#define NAT_LIFETIME_MAX_RUNGS 18
/* How long after its last copy's delay a rung's answer is waited for. */
#define NAT_LIFETIME_WAIT_MS 2000

/* The size of the first NatLifetime: the least result->size accepted. */
#define NAT_LIFETIME_MIN_SIZE 108

/* Statuses of NatLifetime_Run beside those of NatStatus and NatReportStatus. */
enum NatLifetimeStatus {
    /* The control rung's delayed request went unanswered, or it got no
     * token, while a mapping request was answered: "server does not measure
     * lifetimes, or refused". The server knows only the detection's
     * commands (it gives no token), or drops the delayed request silently;
     * no lifetime is given. */
    NAT_ERR_LIFETIME_UNMEASURED = -13,
    /* No request of any rung was answered: nothing answers at
     * serverIp:serverPort, or UDP is blocked. */
    NAT_ERR_LIFETIME_NO_ANSWER = -14,
    /* The progress function asked to stop; *result holds what was known. */
    NAT_ERR_LIFETIME_CANCELLED = -15,
    /* The server refused a rung's delayed request, saying so: "the server
     * refused (busy)". It owes as many delayed answers as its bounds allow
     * (in all, to this public address or its IPv6 /64), or the rung's delay
     * is over its --max-delay; no lifetime is given. */
    NAT_ERR_LIFETIME_REFUSED = -16
};

/*
 * What a lifetime measurement found. Sized as NatReport is: the caller sets
 * size to sizeof(NatLifetime); the library writes only the fields that lie
 * wholly within size (at least NAT_LIFETIME_MIN_SIZE), never size itself.
 *
 * The idle lifetime lies between lowerSeconds (survived) and upperSeconds
 * (did not): a keepalive sent more often than every lowerSeconds keeps the
 * mapping open; keepaliveMs leaves a margin of a fifth.
 */
typedef struct NatLifetime {
    /* sizeof(NatLifetime), set by the caller */
    uint32_t size;
    /* the longest rung whose delayed answer arrived, in seconds: the mapping
     * survived at least this long idle; 1 when only the control rung did */
    uint32_t lowerSeconds;
    /* the shortest rung above lowerSeconds whose answer did not arrive: the
     * mapping was gone after this long idle; 0 when every rung above
     * lowerSeconds answered (or, while measuring, none was lost yet): the
     * lifetime is at least lowerSeconds, beyond what was measured */
    uint32_t upperSeconds;
    /* 0.8 x lowerSeconds, in milliseconds: a keepalive interval to use */
    uint32_t keepaliveMs;
    /* 1 when the control rung's socket saw its own local address and port in
     * the mapping (no translation: a firewall's pinhole, which has an idle
     * lifetime too and is bracketed the same way), else 0 */
    int32_t untranslated;
    /* 1 when a rung shorter than lowerSeconds was lost while a longer one
     * answered: loss of all three copies or their answers, or a NAT whose
     * mappings do not expire by idle time alone; the bracket is then less
     * certain. Else 0. */
    int32_t inconsistent;
    /* the rungs of the ladder, the control rung included */
    uint32_t rungs;
    /* the rungs whose delayed answer arrived, and those decided so far
     * (answered or lost) */
    uint32_t rungsAnswered;
    uint32_t rungsDecided;
    /* milliseconds from the call's start to its end (to now, in progress) */
    uint32_t elapsedMs;
    /* the control rung's public address text (NUL-terminated) and port as the
     * server reported them, and its local port; empty and 0 while unknown */
    char publicIp[64];
    uint16_t publicPort;
    uint16_t localPort;
    /* answers to the rungs' mapping requests that could not be read (a body
     * that names no plain address and port, or port 0), dropped: such a
     * request stays unanswered and is sent again while it may be. Added
     * after localPort: written only when size covers it. */
    uint32_t unreadableAnswers;
    /* datagrams that carry one of a rung's sequences and the answer
     * command but come from another address or port than serverIp and
     * serverPort: dropped, they change nothing. Added with
     * unreadableAnswers: written only when size covers it. */
    uint32_t foreignAnswers;
    /* NatProtocol: NAT_PROTOCOL_NATWICK for NatLifetime_Run; for
     * NatLifetime_RunStun, NAT_PROTOCOL_RFC5780 or NAT_PROTOCOL_RFC3489 as
     * NatReport's protocol reads, from the control rung's first answer (0
     * while none came). Added after foreignAnswers, with errorAnswers:
     * written only when size covers them. */
    int32_t protocol;
    /* NatLifetime_RunStun: STUN error responses to the rungs' requests, from
     * the server's address and port; 0 for NatLifetime_Run */
    uint32_t errorAnswers;
} NatLifetime;

/*
 * Called by NatLifetime_Run on the caller's thread after each rung is
 * decided and at least every 250 ms (about every 100 ms), with the result so
 * far (its size is the library's sizeof(NatLifetime); valid only during the
 * call). A nonzero return cancels the measurement within 250 ms: this is how
 * another thread cancels one, through a flag that the function reads. Both
 * hold however many datagrams reach the sockets: they are read in bounded
 * batches between the calls.
 */
typedef int32_t(NATWICK_CALL* NatLifetimeProgress)(const NatLifetime* soFar, void* context);

/*
 * Measures the idle lifetime of a mapping from localIp (numeric IPv4 or
 * IPv6) toward a natwick-server at serverIp:serverPort (numeric, same
 * family; no name is looked up), with rungs up to maxSeconds (0: the
 * default of 300; else 2 to 600). progress may be null; context is passed
 * to it untouched. Starts and stops the runtime itself. Blocks for the
 * longest rung plus NAT_LIFETIME_WAIT_MS, a round trip and about a second,
 * never longer than the longest rung, twice NAT_LIFETIME_WAIT_MS and about
 * a second, also while datagrams flood its sockets.
 *
 * Returns NAT_OK with *result filled; NAT_ERR_LIFETIME_CANCELLED with
 * *result filled as far as known (the bracket so far); or another negative
 * status with *result untouched: NAT_ERR_LIFETIME_UNMEASURED,
 * NAT_ERR_LIFETIME_NO_ANSWER or NAT_ERR_LIFETIME_REFUSED as above;
 * NAT_ERR_NULL_TEXT for a null text or result; NAT_ERR_LOCAL_RESOLVE and
 * NAT_ERR_SERVER1_RESOLVE for a text that is no numeric address,
 * NAT_ERR_SERVER1_FAMILY for a server of another family; NAT_ERR_SOCKET and
 * NAT_ERR_BIND when a socket cannot be made or bound; NAT_ERR_BAD_PORT for a
 * serverPort outside 1..65535; NAT_ERR_BAD_ARGUMENT for maxSeconds or
 * result->size as above.
 *
 * Threads: starts none; calls on several threads at once share only the
 * report library's atomic sequence counter.
 */
NATWICK_REPORT_API int32_t NATWICK_CALL NatLifetime_Run(const char* localIp, const char* serverIp,
                                                        int32_t serverPort, int32_t maxSeconds,
                                                        NatLifetimeProgress progress, void* context,
                                                        NatLifetime* result);

/*
 * The report and the lifetime against any STUN server (RFC 5780, or RFC
 * 3489), from its one address and port.
 *
 * The tests, their copies, the loss estimate, the request budget, the time
 * cap, the decision and the classification are the report's and the
 * lifetime's own, as above; only the datagrams to the server differ (the
 * hairpin datagrams, between the report's own sockets, stay natwick's). Each
 * copy is a STUN
 * Binding request (RFC 8489) with a transaction ID of its own, 96 bits from
 * the system's cryptographic random source, and FINGERPRINT; a change test's
 * copy carries CHANGE-REQUEST (RFC 5780 section 7.2; RFC 3489 section
 * 11.2.4). An answer counts only when it is a Binding success or error
 * response carrying one of the test's transaction IDs (bytes 8 to 19, with
 * the magic cookie before them), on the test's socket, from where the
 * test's route says; a change request's answer from the server's first
 * address and port is never a change answer, so a server that ignores
 * CHANGE-REQUEST is never read as a full cone. The mapping is read from
 * XOR-MAPPED-ADDRESS, else from MAPPED-ADDRESS. An answer whose FINGERPRINT
 * is wrong, that names no mapping, or whose attributes run past the message
 * or repeat is unreadable: dropped and counted (unreadableAnswers), as the
 * report drops natwick's. A Binding error response (400, 420, 500, ...) is
 * the server's refusal of that test: counted (errorAnswers), never an
 * answer, never evidence of filtering.
 *
 * The routes. The caller gives the server's one address A:P. The first
 * answer to X names the other address B:Q: OTHER-ADDRESS (RFC 5780), else
 * CHANGED-ADDRESS (RFC 3489). A STUN report therefore asks X's mapping
 * request first alone, and the rest of phase 1 (Y's mapping request, Y's
 * change-address-and-port request, Z's change-port request) once it is
 * answered; phase 2 asks A:Q, B:P and B:Q as the report does. The learned
 * address is used only when it passes the rules of a hairpin target (the
 * local family, an ordinary unicast address, loopback only from loopback)
 * and is not A:P itself; one with A's IP address and another port gives the
 * change-port test and A:Q alone. A test sent to B before anything from B
 * has answered goes out in one wait's copies, never more (the hairpin
 * datagrams' bound), so that a forged OTHER-ADDRESS draws at most twenty
 * small datagrams to one ordinary unicast address. Without a usable other
 * address the report holds what one address can read (the public address
 * and port, port preservation, hairpinning, the mapping and filtering only
 * as far as the tests that ran can tell them, the rest unknown), natType is
 * what the decision gives with the tests that could not run as unanswered,
 * and the call returns NAT_STUN_ONE_ADDRESS with the reason in
 * stunOtherReason.
 */

/* Statuses of the STUN calls beside those above. */
enum NatStunStatus {
    /* NatReport_RunStun: the server gave no usable other address
     * (stunOtherReason says why); *report holds what one address can read */
    NAT_STUN_ONE_ADDRESS = -17,
    /* NatLifetime_RunStun: the control rung failed because the server does
     * not honour RESPONSE-PORT ("the server does not support RESPONSE-PORT"):
     * it answered the request that carries it with an error response (420),
     * or to the socket that sent it instead of the rung's */
    NAT_ERR_STUN_NO_RESPONSE_PORT = -18,
    /* The server answered X's first Binding request (the report) or the
     * control rung's (the lifetime) with error responses alone: it refuses
     * Binding requests from here */
    NAT_ERR_STUN_REFUSED = -19
};

/*
 * Runs one report from localIp against the STUN server at serverIp:serverPort
 * (numeric, of localIp's family; no name is looked up; serverPort 1 to
 * 65535, 3478 being STUN's), as NatReport_Run runs it against a detection
 * server, over STUN as described above. waitMs and report->size as for
 * NatReport_Run; the fields after foreignAnswers say which protocol
 * answered, the other address learned and whether it was used.
 *
 * Returns NAT_OK with *report filled (also when nothing answered: natType
 * NAT_UDP_BLOCKED, protocol NAT_PROTOCOL_NONE, stunOtherReason
 * NAT_STUN_OTHER_NONE); NAT_STUN_ONE_ADDRESS with *report filled as far as
 * one address allows; or a negative status with *report
 * untouched: NAT_ERR_STUN_REFUSED as above, and the statuses of
 * NatReport_Run with their causes (the server's text and port giving
 * NAT_ERR_SERVER1_RESOLVE, NAT_ERR_SERVER1_FAMILY and NAT_ERR_BAD_PORT).
 * Threads and output as for NatReport_Run.
 */
NATWICK_REPORT_API int32_t NATWICK_CALL NatReport_RunStun(const char* localIp, const char* serverIp,
                                                          int32_t serverPort, int32_t waitMs,
                                                          NatReport* report);

/*
 * Measures the idle lifetime of a mapping as NatLifetime_Run does (the same
 * ladder, control rung, bracket, keepalive, progress and cancelling), against
 * an RFC 5780 STUN server at serverIp:serverPort, by its RESPONSE-PORT
 * (RFC 5780 section 4.6, made parallel). Each rung's socket opens its
 * mapping with a Binding request to the server (sent again every 300 ms
 * until answered, at most three times), which tells the rung's public port.
 * Once the rung's delay has passed, another socket of the measurement (the
 * prober, which never sends from a rung's mapping) sends Binding requests
 * with RESPONSE-PORT set to that public port, three copies 300 ms apart; the
 * server answers each from the address and port the rung contacted, to the
 * rung's public address and that port: the answer reaches the rung only
 * while its mapping and filter live. An answer counts on the rung's socket,
 * from serverIp:serverPort, carrying one of the rung's transaction IDs.
 *
 * The control rung decides whether the server can measure: its probes
 * answered with an error (420: RESPONSE-PORT not understood), answered to
 * the prober itself, or left unanswered by a server whose opening answer
 * named no OTHER-ADDRESS (an RFC 3489 server: stund drops them) end the
 * measurement with NAT_ERR_STUN_NO_RESPONSE_PORT. Requests: at most six per
 * rung. Arguments, threads and time as for NatLifetime_Run.
 *
 * Returns NAT_OK with *result filled; NAT_ERR_LIFETIME_CANCELLED with
 * *result filled as far as known; or another negative status with *result
 * untouched: NAT_ERR_STUN_NO_RESPONSE_PORT as above; NAT_ERR_STUN_REFUSED
 * when the control rung's opening request drew error responses alone;
 * NAT_ERR_LIFETIME_REFUSED when a rung's probes drew other error responses
 * (500, say) and nothing else; NAT_ERR_LIFETIME_UNMEASURED when the control
 * rung's opening request was answered but none of its probes;
 * NAT_ERR_LIFETIME_NO_ANSWER when nothing answered; NAT_ERR_NULL_TEXT,
 * NAT_ERR_LOCAL_RESOLVE, NAT_ERR_SERVER1_RESOLVE, NAT_ERR_SERVER1_FAMILY,
 * NAT_ERR_SOCKET, NAT_ERR_BIND, NAT_ERR_BAD_PORT and NAT_ERR_BAD_ARGUMENT
 * with the causes they have for NatLifetime_Run.
 */
NATWICK_REPORT_API int32_t NATWICK_CALL NatLifetime_RunStun(const char* localIp,
                                                            const char* serverIp,
                                                            int32_t serverPort, int32_t maxSeconds,
                                                            NatLifetimeProgress progress,
                                                            void* context, NatLifetime* result);

#ifdef __cplusplus
}
#endif

#endif /* NATWICK_REPORT_H */
