#pragma once
// The shell's identity and its one window, settled at build time.

namespace gui {

inline constexpr const char* kProductName = "Velmo Hub";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "com.ostrel.velmo.hub";
// The program name the desktop sees (WM_CLASS, the installed icon's name).
inline constexpr const char* kProgramName = "velmo-hub";

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Velmo Hub";
inline constexpr const char* kStartPage = "velmo://localhost/index.html";
inline constexpr double kWindowWidth = 900.0;
inline constexpr double kWindowHeight = 780.0;
inline constexpr double kWindowMinWidth = 420.0;
inline constexpr double kWindowMinHeight = 360.0;

}  // namespace gui
