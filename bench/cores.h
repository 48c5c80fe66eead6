// The machine's cores as the bench shares them: a server on the first ones,
// the load generator on the rest.
#pragma once

#include <vector>

// The cores of this machine, at least 1.
unsigned MachineCores();
// Where the servers' cores begin: 0 unless --first-core moves them off cores
// that something else on a shared machine is pinned to.
void SetFirstServerCore(unsigned core);
unsigned FirstServerCore();
// The count cores from the first server core on (wrapping past the last):
// where a server of count cores runs.
std::vector<int> FirstCores(unsigned count);
// The cores left to the load generator; all of them when none are left.
std::vector<int> OtherCores(unsigned serverCores);

// Seconds that cores spent busy (user, system, interrupts: all but idle and
// waiting) since boot, from /proc/stat; 0 when it cannot be read.
double BusySeconds(const std::vector<int>& cores);
// The clock of the first core in Hz, from /proc/cpuinfo; 0 when unknown.
double ClockHz();
