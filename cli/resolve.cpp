// getaddrinfo and inet_ntop come with the runtime's platform header.
#include "cli/resolve.h"

#include "osal.h"

namespace natwick_cli {
namespace {

// Owns a getaddrinfo result.
class AddressList {
public:
    AddressList() = default;
    ~AddressList()
    {
        if (first_ != nullptr) {
            freeaddrinfo(first_);
        }
    }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;

    // Meant for one getaddrinfo call on an empty list: a second call would overwrite first_ and
    // lose the earlier list unfreed.
    addrinfo** Out() { return &first_; }
    const addrinfo* First() const { return first_; }

private:
    addrinfo* first_ = nullptr;
};

// The numeric text of one resolver entry; false for anything but a whole
// IPv4 or IPv6 socket address.
bool EntryText(const addrinfo& entry, std::string* text)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    // The length is checked before the cast, so that a short entry is never read as a whole socket
    // address; it leaves address null, as another family does.
    if (entry.ai_family == AF_INET && entry.ai_addr != nullptr &&
        entry.ai_addrlen >= sizeof(sockaddr_in)) {
        address = &reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr;
    } else if (entry.ai_family == AF_INET6 && entry.ai_addr != nullptr &&
               entry.ai_addrlen >= sizeof(sockaddr_in6)) {
        address = &reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr;
    }
    if (address == nullptr ||
        inet_ntop(entry.ai_family, address, buffer, sizeof buffer) == nullptr) {
        return false;
    }
    *text = buffer;
    return true;
}

}  // namespace

bool LookUpHostName(const std::string& name, std::vector<std::string>* addresses,
                    std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing an address once per type, which would
    // fill the kMaxResolvedAddresses places with repeats.
    hints.ai_socktype = SOCK_DGRAM;
    AddressList found;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, found.Out());
    if (status != 0) {
        *error = gai_strerror(status);
        return false;
    }
    // Cleared only once the lookup has succeeded: after a failure the caller's earlier list is
    // still there.
    addresses->clear();
    // The limit counts texts stored, not entries read, so an entry that EntryText rejects takes no
    // place. If it rejects them all, the result is true with an empty list.
    for (const addrinfo* entry = found.First();
         entry != nullptr && addresses->size() < kMaxResolvedAddresses; entry = entry->ai_next) {
        std::string text;
        if (EntryText(*entry, &text)) {
            addresses->push_back(text);
        }
    }
    return true;
}

}  // namespace natwick_cli
