// Control of the fake runtime that tests link in place of the real one. Every
// operation is counted and, unless a failure is armed for it, forwarded to the
// real backend, or, while a script runs, answered from the script. The fake
// is a runtime library of its own: it exports these functions the way the
// runtime exports its operations (OSAL_API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "osal.h"

namespace fake_osal {

enum class Op { InitEx, FiniEx, CreateSocket, CloseSocket, Bind, SendTo, RecvFrom, Select, kCount };

// Clears every count and every armed failure.
OSAL_API void Reset();

// Calls of op since the last Reset (including failed ones).
OSAL_API int CallCount(Op op);

// The next `times` calls of op (-1: every call from now on) return result
// without reaching the real runtime. For CreateSocket the result is the handle.
OSAL_API void FailWith(Op op, int result, int times = -1);

// The value OSAL_GetLastSocketError gives while set (reset by Reset()).
OSAL_API void SetLastSocketError(int error);

// What one OSAL_Select call was given, failed calls included.
struct SelectCall {
    int count;
    std::vector<OSAL_Socket> readSockets;  // empty for a null read set
    bool readSetNull;
    bool writeSetNull;
    bool errorSetNull;
    bool timeoutNull;
    OSAL_TimeVal timeout;  // {0, 0} for a null time limit
};

// The OSAL_Select calls since the last Reset, in order.
OSAL_API std::vector<SelectCall> SelectCalls();

// A send of a system socket (not the script's) that no armed failure took.
// One to anything but loopback (127.0.0.0/8, ::1) never reaches the network:
// it is recorded, and reported as sent in full.
struct SentDatagram {
    std::string address;  // as OSAL_GetAddrString writes it
    uint16_t port = 0;
    bool reachedTheNetwork = false;
};

// The system sockets' sends since the last Reset, in order.
OSAL_API std::vector<SentDatagram> SystemSends();

// A scripted network: while a script runs, a socket that OSAL_CreateSocket
// makes is no system socket at all, nothing reaches the network, and the
// clock is the script's own. Sends are recorded and succeed; binding keeps
// the address with the script's local port; each wait and receive on the
// socket takes what the next event says; once the events are used up, every
// wait times out. Armed failures still come first.

// Where a scripted datagram comes from: a numeric IPv4 or IPv6 text and a
// port. A text that is neither gives a record of no family.
struct ScriptedSource {
    std::string address;
    uint16_t port = 0;
};

struct ScriptedEvent {
    enum class Kind {
        kDatagram,      // a datagram arrives
        kTimeout,       // the wait in progress ends with nothing (0)
        kWaitError,     // the wait in progress fails (-1)
        kReceiveError,  // the socket turns readable, and its receive fails (-1)
    };
    Kind kind = Kind::kTimeout;
    // kDatagram and kReceiveError: when the event happens, after the one
    // before it. A wait whose limit passes first times out, and the event
    // stays ahead, as a datagram stays queued for a later wait.
    uint64_t delayMicros = 0;
    std::vector<uint8_t> bytes;  // kDatagram: the datagram
    // kDatagram: its bytes 8 to 11 (the sequence word) become those of the
    // last request sent before it is received, when both are that long.
    bool echoSequence = false;
    // kDatagram: its bytes 8 to 19 (a STUN transaction ID's 96 bits) become
    // those of the last request sent before it, when both are that long, as
    // a STUN server echoes the whole ID.
    bool echoTransaction = false;
    // kDatagram: the sender that the receive reports. Absent: the endpoint
    // that the last request before the receive went to, as for an answer
    // that comes from where its request went (a record of no family before
    // any request). A server that answers from another endpoint, or a
    // stranger, names its own.
    std::optional<ScriptedSource> source;
};

// What happened on the scripted socket, in order.
struct ScriptRecord {
    enum class Kind { kSent, kReceived };
    Kind kind;
    std::vector<uint8_t> bytes;  // kSent: the datagram; kReceived: what was received
    int result;                  // what OSAL_SendTo or OSAL_RecvFrom returned
    OSAL_Inet_Addr destination;  // kSent only
    uint64_t clockMicros;        // the script's clock at that moment, from 0
    OSAL_Inet_Addr source;       // kReceived of a datagram: the sender reported
};

// Starts a script (ending any other); the socket's bound port becomes
// localPort when it is bound to port 0. Ended by Reset().
OSAL_API void RunScript(std::vector<ScriptedEvent> events, uint16_t localPort);

// The records since the script started.
OSAL_API std::vector<ScriptRecord> ScriptRecords();

// The script's clock: microseconds since the script started.
OSAL_API uint64_t ScriptClockMicros();

}  // namespace fake_osal
