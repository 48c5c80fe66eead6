// Servers by name. The names come from a hosts file of the test's own, read
// through libnss-wrapper preloaded into the client, and lie under .test (RFC
// 6761). The tests ask only for names that the file holds, and the client
// asks for both families at once: the wrapper hands anything else on to the
// system's resolver, which could ask a DNS server. The test target defines
// NATWICK_NSS_WRAPPER_LIBRARY, empty when the build found none.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli_test {

const char* const kTestHosts =
    "127.0.0.1 one.natwick.test\n"
    "127.0.0.2 two.natwick.test\n"
    "::1 both1.natwick.test\n"
    "127.0.0.1 both1.natwick.test\n"
    "::1 both2.natwick.test\n"
    "127.0.0.2 both2.natwick.test\n"
    "::1 six.natwick.test\n"
    "0.0.0.0 zero.natwick.test\n"
    "127.0.0.1 ipv4first.natwick.test\n"
    "::1 ipv4first.natwick.test\n";

// A hosts file in a temporary directory, removed with the object.
class HostsFile {
public:
    // Whether the build found libnss-wrapper, through which the client reads
    // the file; a test of host names skips without it, with this reason.
    static bool Readable() { return NATWICK_NSS_WRAPPER_LIBRARY[0] != '\0'; }
    static constexpr const char* kUnreadable =
        "libnss_wrapper.so is missing (Debian's libnss-wrapper; scripts/install-deps test "
        "installs it)";

    explicit HostsFile(const std::string& lines)
    {
        char pattern[] = "/tmp/natwick-hosts-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        path_ = pattern;
        const bool written =
            write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        close(fd);
        if (!written) {
            throw std::runtime_error("cannot write " + path_);
        }
    }
    ~HostsFile() { unlink(path_.c_str()); }
    HostsFile(const HostsFile&) = delete;
    HostsFile& operator=(const HostsFile&) = delete;

    // What the client's environment needs to read names from this file. A
    // sanitizer build would refuse a library preloaded before its runtime.
    std::vector<std::string> Environment() const
    {
        const char* asanOptions = std::getenv("ASAN_OPTIONS");
        return {"LD_PRELOAD=" NATWICK_NSS_WRAPPER_LIBRARY, "NSS_WRAPPER_HOSTS=" + path_,
                "NSS_WRAPPER_DISABLE_DEEPBIND=1",
                std::string("ASAN_OPTIONS=") + (asanOptions != nullptr ? asanOptions : "") +
                    (asanOptions != nullptr && *asanOptions != '\0' ? ":" : "") +
                    "verify_asan_link_order=0"};
    }

private:
    std::string path_;
};

}  // namespace cli_test
