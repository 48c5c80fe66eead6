// A numeric IPv4 or IPv6 text as an address record, its family taken from the
// text: how the report library reads every address it is given.
#pragma once

#include "osal.h"

// Fills address with the text and port; false for a text of neither family.
bool MakeNumericAddress(const char* text, int port, OSAL_Inet_Addr* address, int* family);
