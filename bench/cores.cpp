/*
 * Hands out core numbers by counting round the machine from one file-wide first server core, and
 * reads busy time and clock speed from /proc. FirstCores(n) and OtherCores(n) are neighbouring
 * stretches of that ring and do not overlap. SetFirstServerCore has to run before them, since
 * lists already returned do not change.
 */
#include "cores.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

unsigned MachineCores()
{
    // hardware_concurrency() may give 0 when the count is unknown; the minimum of 1 keeps the
    // modulo below from dividing by zero.
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

unsigned firstServerCore = 0;

}  // namespace

void SetFirstServerCore(unsigned core)
{
    firstServerCore = core;
}

unsigned FirstServerCore()
{
    return firstServerCore;
}

std::vector<int> FirstCores(unsigned count)
{
    std::vector<int> cores;
    for (unsigned core = 0; core < std::min(count, MachineCores()); ++core) {
        // With 8 cores, a first core of 6 and a count of 4 this gives 6, 7, 0, 1; OtherCores(4)
        // then gives 2, 3, 4, 5.
        cores.push_back(int((firstServerCore + core) % MachineCores()));
    }
    return cores;
}

std::vector<int> OtherCores(unsigned serverCores)
{
    std::vector<int> cores;
    for (unsigned core = serverCores; core < MachineCores(); ++core) {
        cores.push_back(int((firstServerCore + core) % MachineCores()));
    }
    return cores;
}

double BusySeconds(const std::vector<int>& cores)
{
    std::ifstream stat("/proc/stat");
    const double tick = double(sysconf(_SC_CLK_TCK));
    double busy = 0;
    std::string line;
    while (std::getline(stat, line)) {
        int core = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, wait = 0, irq = 0, softirq = 0,
                           steal = 0;
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &core, &user,
                        &nice, &system, &idle, &wait, &irq, &softirq, &steal) == 9 &&
            std::find(cores.begin(), cores.end(), core) != cores.end()) {
            // The counters are in clock ticks: at 100 per second, 250 busy ticks add 2.5 s.
            busy += double(user + nice + system + irq + softirq) / tick;
        }
    }
    return busy;
}

double ClockHz()
{
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        double mhz = 0;
        if (line.rfind("cpu MHz", 0) == 0 &&
            std::sscanf(line.c_str() + line.find(':') + 1, "%lf", &mhz) == 1) {
            return mhz * 1e6;
        }
    }
    return 0;
}
