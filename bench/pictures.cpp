/*
 * Writes measured figures as space-separated text and runs gnuplot on such a file. Both writers
 * close their file when they return, so Draw can be called on the same path straight afterwards. A
 * failed drawing is reported in print and does not stop the caller.
 */
#include "pictures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "contenders.h"

void WriteThroughputData(const std::string& path, const std::vector<Point>& points)
{
    std::ofstream out(path);
    out << "# cores natwick-server plain-echo batched-echo stund coturn (answers/s, medians)\n";
    for (const Point& point : points) {
        out << point.cores;
        for (const char* name : {kNatwick, kPlainEcho, kBatchedEcho, kStund, kCoturn}) {
            const double rate = point.Rate(name);
            out << ' ';
            if (rate > 0) {
                out << static_cast<long long>(rate);
            } else {
                // A placeholder keeps the later columns in place; Rate gives 0 for a contender
                // without results.
                out << "NaN";
            }
        }
        out << '\n';
    }
}

void WriteLatencyData(const std::string& path, const DetectionFigures& figures)
{
    std::vector<double> detection = figures.detectionMicros;
    std::vector<double> baseline = figures.baselineMicros;
    // Sorting the columns apart pairs them by rank, not by run. With 4 detections the rows carry
    // 0.25, 0.5, 0.75 and 1.
    std::sort(detection.begin(), detection.end());
    std::sort(baseline.begin(), baseline.end());
    std::ofstream out(path);
    out << "# fraction detection-us wire-baseline-us (each column sorted)\n";
    for (std::size_t i = 0; i < detection.size() && i < baseline.size(); ++i) {
        out << double(i + 1) / double(detection.size()) << ' ' << detection[i] << ' ' << baseline[i]
            << '\n';
    }
}

void Draw(const std::string& plotsDir, const std::string& script, const std::string& data,
          const std::string& picture, const std::string& title)
{
    // The -e assignments come before the script, which can therefore read datafile, outfile and
    // subtitle.
    const std::string command = "gnuplot -e \"datafile='" + data + "'; outfile='" + picture +
                                "'; subtitle='" + title + "'\" '" + plotsDir + "/" + script + "'";
    if (std::system(command.c_str()) != 0) {
        std::printf("  gnuplot failed: %s\n", command.c_str());
        return;
    }
    std::printf("  drew %s\n", picture.c_str());
}
