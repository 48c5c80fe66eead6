#include "report/numeric_address.h"

bool MakeNumericAddress(const char* text, int port, OSAL_Inet_Addr* address, int* family)
{
    if (OSAL_MakeAddrByString(AF_INET, text, port, address) == 0) {
        *family = AF_INET;
        return true;
    }
    if (OSAL_MakeAddrByString(AF_INET6, text, port, address) == 0) {
        *family = AF_INET6;
        return true;
    }
    return false;
}
