/*
 * Checks the window size fit_window picks: the monitor's pixels are divided by the scale, then the
 * width is 92% and the height 85% of that logical size, capped at 900 and 780.
 */
#include "window_fit.h"

#include <gtest/gtest.h>

TEST(WindowFit, MonitorTable) {
  struct Case {
    double width_px, height_px, scale, want_width, want_height;
  };
  // For example, 1280 by 720 at scale 1.5 is 853.33 by 480 logical, so 853.33 × 0.92 = 785.07 and
  // 480 × 0.85 = 408.
  const Case cases[] = {
      {1920, 1080, 1.0, 900, 780},         // both caps
      {2560, 1440, 1.25, 900, 780},        // 2048 by 1152 logical
      {1366, 768, 1.0, 900, 652.8},        // height share
      {1280, 800, 1.0, 900, 680},          //
      {1280, 720, 1.5, 785.0666667, 408},  // 853.33 by 480 logical
      {800, 600, 1.0, 736, 510},           // width share too
      {3840, 2160, 2.0, 900, 780},         // scale divides before the shares
  };
  for (const Case& c : cases) {
    WindowSize size = fit_window(c.width_px, c.height_px, c.scale);
    EXPECT_NEAR(size.width, c.want_width, 1e-6)
        << c.width_px << "x" << c.height_px << "@" << c.scale;
    EXPECT_NEAR(size.height, c.want_height, 1e-6)
        << c.width_px << "x" << c.height_px << "@" << c.scale;
  }
}

// Scale 0 gives the scale-1 height for 1366 by 768, 768 × 0.85 = 652.8.
TEST(WindowFit, NonPositiveScaleCountsAsOne) {
  WindowSize size = fit_window(1366, 768, 0);
  EXPECT_NEAR(size.height, 652.8, 1e-9);
}
