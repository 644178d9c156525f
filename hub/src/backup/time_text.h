#pragma once
// Date-times of the control interface: ISO 8601 in UTC ("2026-12-13T13:40:05.123Z").

#include <chrono>
#include <optional>
#include <string>

using SystemTime = std::chrono::system_clock::time_point;

std::string iso_utc(SystemTime t);
std::optional<SystemTime> parse_iso_utc(const std::string& text);
// The same moment in a form usable in a file name on every platform ("20261213T134005Z").
std::string file_stamp_utc(SystemTime t);
