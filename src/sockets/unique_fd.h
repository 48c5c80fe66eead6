// The owner of a POSIX descriptor that is no runtime socket: a socket of the
// system's own calls (the server's batched I/O, a test's helper), or a
// pipe's end. POSIX code only.
#pragma once

#include <unistd.h>

#include "osal.h"

struct DescriptorCloser {
    using Handle = int;
    static constexpr int kInvalid = -1;
    static void Close(int descriptor) { close(descriptor); }
};
using UniqueFd = OSAL_ScopedHandle<DescriptorCloser>;
