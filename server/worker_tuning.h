// How the workers drive their sockets, beside the batch size that --batch
// sets (config.h); the benchmark's batched UDP echo has the same shape, so
// that the two compare.
#pragma once

// Receive rounds on one socket before a worker looks at its other sockets again.
constexpr int kRoundsPerWake = 8;
