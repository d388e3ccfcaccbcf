// chartjs.h: the Chart.js script, embedded when the program is built.
#pragma once

#include <string_view>

namespace searchbench {

extern const std::string_view kChartJs;

}  // namespace searchbench
