#include "cores.h"

#include <algorithm>
#include <thread>

unsigned MachineCores()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<int> FirstCores(unsigned count)
{
    std::vector<int> cores;
    for (unsigned core = 0; core < count; ++core) {
        cores.push_back(int(core));
    }
    return cores;
}

std::vector<int> OtherCores(unsigned serverCores)
{
    std::vector<int> cores;
    for (unsigned core = serverCores; core < MachineCores(); ++core) {
        cores.push_back(int(core));
    }
    return cores;
}
