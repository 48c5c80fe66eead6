// RtlGenRandom (advapi32's SystemFunction036): the system's CSPRNG, from a
// DLL that every Windows has and that the DLLs may import.
#include <windows.h>
// windows.h first: ntsecapi.h needs its types.
#include <ntsecapi.h>

#include "osal_random.h"

bool OSAL_FillRandom(uint8_t* bytes, std::size_t count)
{
    constexpr std::size_t kMostAtOnce = 0x10000;
    while (count > 0) {
        const std::size_t now = count < kMostAtOnce ? count : kMostAtOnce;
        if (!RtlGenRandom(bytes, static_cast<ULONG>(now))) {
            return false;
        }
        bytes += now;
        count -= now;
    }
    return true;
}
