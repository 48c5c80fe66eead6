// The names under which the table, the goals and the data files give each
// contender.
#include "contenders.h"

const char* const kNatwick = "natwick-server";
const char* const kNatwickDefault = "natwick-server, default limit";
const char* const kPlainEcho = "plain echo";
const char* const kBatchedEcho = "batched echo";
const char* const kStund = "stund";
const char* const kCoturn = "coturn --stun-only";
