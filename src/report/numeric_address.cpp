/*
 * Turns the family that the common parser returns into a success flag, 0 meaning failure.
 */
#include "report/numeric_address.h"

#include "common/numeric_address.h"

bool MakeNumericAddress(const char* text, int port, OSAL_Inet_Addr* address, int* family)
{
    *family = osal_record::MakeNumericAddress(text, port, address);
    return *family != 0;
}
