// getrandom(2): the kernel's CSPRNG, without a descriptor to open or leak.
#include <sys/random.h>

#include <cerrno>

#include "osal_random.h"

bool OSAL_FillRandom(uint8_t* bytes, std::size_t count)
{
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = getrandom(bytes + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}
