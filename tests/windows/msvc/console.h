/*
 * Standard output for the programs that link no C runtime: the two kernel32
 * functions they call, declared here (there is no Windows SDK to include),
 * and the text and number writers on top of them.
 */
#ifndef NATWICK_TEST_CONSOLE_H
#define NATWICK_TEST_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
#ifdef __cplusplus
}
#endif

/* STD_OUTPUT_HANDLE */
#define CONSOLE_STANDARD_OUTPUT ((unsigned long)-11)

static __inline void ConsoleWrite(const char* text)
{
    unsigned long length = 0;
    unsigned long written = 0;
    while (text[length] != '\0') {
        ++length;
    }
    WriteFile(GetStdHandle(CONSOLE_STANDARD_OUTPUT), text, length, &written, 0);
}

static __inline void ConsoleWriteNumber(long value)
{
    char digits[24];
    int at = (int)sizeof digits - 1;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[--at] = '-';
    }
    ConsoleWrite(digits + at);
}

/* "WHAT: status S, type T, public IP\n" */
static __inline void ConsoleWriteResult(const char* what, long status, long natType,
                                        const char* publicIp)
{
    ConsoleWrite(what);
    ConsoleWrite(": status ");
    ConsoleWriteNumber(status);
    ConsoleWrite(", type ");
    ConsoleWriteNumber(natType);
    ConsoleWrite(", public ");
    ConsoleWrite(publicIp);
    ConsoleWrite("\n");
}

#endif /* NATWICK_TEST_CONSOLE_H */
