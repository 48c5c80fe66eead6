/*
 * Sorts its own copy of the samples and picks one by rank, without interpolation.
 */
#include "statistics.h"

#include <algorithm>
#include <cstddef>
#include <utility>

double Median(std::vector<double> values)
{
    return Percentile(std::move(values), 0.5);
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // 4 samples at 0.5 give index 2; a fraction of 1 would pass the end and is held to the last.
    const std::size_t index = std::min(values.size() - 1, std::size_t(fraction * values.size()));
    return values[index];
}
