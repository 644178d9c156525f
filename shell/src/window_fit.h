#pragma once
// The main window's size at start, from the monitor it is on.

struct WindowSize {
  double width = 0;
  double height = 0;
};

// The monitor's full size in physical pixels and its scale factor give its logical size; the
// window takes 92% of its width and 85% of its height, at most 900 by 780 logical pixels. A scale
// of 0 or less counts as 1.
WindowSize fit_window(double monitor_width_px, double monitor_height_px, double scale);
