// An MSVC-ABI C++ program without a C runtime or a standard-library header,
// built with /Gz (stdcall by default) in the test: its debug sink is a static
// member declared NATWICK_CALL, and it calls natwick.dll and osal.dll through
// the headers' cdecl declarations. One detection against the server at
// 127.0.0.1/127.0.0.2, port NATWICK_TEST_PORT (given at compile time), with
// the sink counting the library's "vela: " lines. The entry point's return
// value is the exit code: the NAT type code, or 100 and more for a failure.
#include <natwick.h>
#include <natwick_debug.h>

#include "console.h"

namespace {

class DebugLineCounter {
public:
    static void NATWICK_CALL Take(const char* text, void* context)
    {
        static_cast<DebugLineCounter*>(context)->Count(text);
    }

    long velaLines() const { return velaLines_; }

private:
    void Count(const char* text)
    {
        const char prefix[] = "vela: ";
        for (unsigned i = 0; i + 1 < sizeof prefix; ++i) {
            if (text[i] != prefix[i]) {
                return;
            }
        }
        ++velaLines_;
    }

    long velaLines_ = 0;
};

}  // namespace

extern "C" int __cdecl DetectWithSink()
{
    DebugLineCounter counter;
    int32_t natType = 0;
    char* natIp = nullptr;
    OSAL_SetDebugSink(&DebugLineCounter::Take, &counter);
    if (Stun_Init() != 1) {
        return 101;
    }
    const int32_t status = Stun_GetNATType("127.0.0.1", "127.0.0.1", NATWICK_TEST_PORT, "127.0.0.2",
                                           NATWICK_TEST_PORT, &natType);
    Stun_GetNATIP(&natIp);
    Stun_Finit();
    OSAL_SetDebugSink(nullptr, nullptr);
    ConsoleWriteResult("detection", status, natType, natIp);
    ConsoleWrite("debug lines: ");
    ConsoleWriteNumber(counter.velaLines());
    ConsoleWrite("\n");
    if (status != NAT_OK) {
        return 102;
    }
    return counter.velaLines() > 0 ? natType : 105;
}
