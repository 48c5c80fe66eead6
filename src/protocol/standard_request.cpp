// The standard request body and its trailer.
#include "protocol/standard_request.h"

#include <cstring>

#include "protocol/framing.h"
#include "protocol/md5.h"

namespace {

// The declaration, Request and DevSerial with an empty text node, indented
// with one tab per level as pugixml's default save writes them.
constexpr char kStandardBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Request>\n"
    "\t<DevSerial></DevSerial>\n"
    "</Request>\n";
static_assert(sizeof kStandardBody - 1 == NAT_STANDARD_BODY_LENGTH,
              "the standard body is 85 bytes");

struct Trailer {
    char hex[NAT_MSG_DIGEST_SIZE];
};

Trailer DigestStandardBody()
{
    uint8_t digest[Md5::kDigestSize];
    Md5::Digest(kStandardBody, NAT_STANDARD_BODY_LENGTH, digest);
    Trailer trailer;
    DigestToHex(digest, trailer.hex);
    return trailer;
}

}  // namespace

const char* StandardRequestBody()
{
    return kStandardBody;
}

const char* StandardRequestTrailer()
{
    // Computed on first use, once, also when threads race to it.
    static const Trailer trailer = DigestStandardBody();
    return trailer.hex;
}

bool IsStandardRequestBody(const uint8_t* body, std::size_t length)
{
    return length == NAT_STANDARD_BODY_LENGTH && body != nullptr &&
           std::memcmp(body, kStandardBody, NAT_STANDARD_BODY_LENGTH) == 0;
}
