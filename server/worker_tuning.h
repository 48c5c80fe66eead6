// How the workers drive their sockets; the benchmark's batched UDP echo has
// the same shape, so that the two compare.
#pragma once

constexpr unsigned kMaxWorkers = 256;
constexpr unsigned kMaxBatch = 256;
// Chosen by measurement with natwick-bench: see the note on I/O in worker.cpp.
constexpr unsigned kDefaultBatch = 32;
// Receive rounds on one socket before a worker looks at its other sockets again.
constexpr int kRoundsPerWake = 8;
