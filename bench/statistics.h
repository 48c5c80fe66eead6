// The summaries of the bench's samples.
#pragma once

#include <vector>

// The middle sample (the upper one of an even count); 0 without samples.
double Median(std::vector<double> values);
// The sample below which fraction (0 to 1) of the samples lie; 0 without samples.
double Percentile(std::vector<double> values, double fraction);
