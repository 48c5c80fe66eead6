// The runtime of one call of the report library: started when the call
// begins and stopped again on every way out, since the report library's calls
// need no Stun_Init.
#pragma once

#include "osal.h"

class RuntimeForCall {
public:
    RuntimeForCall() : started_(OSAL_InitEx() == 0) {}
    ~RuntimeForCall()
    {
        if (started_) {
            OSAL_FiniEx();
        }
    }
    RuntimeForCall(const RuntimeForCall&) = delete;
    RuntimeForCall& operator=(const RuntimeForCall&) = delete;

    bool Started() const { return started_; }

private:
    bool started_;
};
