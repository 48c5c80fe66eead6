// The machine's cores as the bench shares them: a server on the first ones,
// the load generator on the rest.
#pragma once

#include <vector>

// The cores of this machine, at least 1.
unsigned MachineCores();
// Cores 0 to count - 1: where a server of count cores runs.
std::vector<int> FirstCores(unsigned count);
// The cores left to the load generator; all of them when none are left.
std::vector<int> OtherCores(unsigned serverCores);
