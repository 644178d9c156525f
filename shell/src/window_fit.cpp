/*
 * Derives the main window's logical start size from its monitor's physical size and scale.
 */
#include "window_fit.h"

#include <algorithm>

namespace {
constexpr double kWidthShare = 0.92;
constexpr double kHeightShare = 0.85;
constexpr double kWidthCap = 900.0;
constexpr double kHeightCap = 780.0;
}  // namespace

WindowSize fit_window(double monitor_width_px, double monitor_height_px, double scale) {
  if (!(scale > 0)) scale = 1.0;
  double logical_width = monitor_width_px / scale;
  double logical_height = monitor_height_px / scale;
  // At 1920 by 1080 with scale 1.5 the logical size is 1280 by 720, giving 900 (capped) by 612.
  return {std::min(kWidthShare * logical_width, kWidthCap),
          std::min(kHeightShare * logical_height, kHeightCap)};
}
