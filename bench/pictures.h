// The figures as data files, and the pictures that gnuplot draws from them
// with the scripts in plots/.
#pragma once

#include <string>
#include <vector>

#include "detection_bench.h"
#include "throughput.h"

// One line per point: the cores and each contender's median answers per
// second (NaN where it was not measured).
void WriteThroughputData(const std::string& path, const std::vector<Point>& points);
// The detection's and the wire baseline's latencies, each sorted, beside the
// fraction of runs at or below them.
void WriteLatencyData(const std::string& path, const DetectionFigures& figures);
// Runs gnuplot on plotsDir/script with the data file, the picture to write
// and its subtitle; says on standard output what it drew, or that it failed.
void Draw(const std::string& plotsDir, const std::string& script, const std::string& data,
          const std::string& picture, const std::string& title);
