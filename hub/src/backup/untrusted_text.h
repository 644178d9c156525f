#pragma once
// Text that comes from a backup file (member names, object names from its dump, what pg_restore
// echoes of the dump's statements) is shown to a person and written to the log. It may hold line
// breaks or terminal and direction controls meant to forge log lines or disguise a name, so it
// is shown escaped: every control character as \n, \r, \t or \xNN / \u{NNNN}, invalid UTF-8 as
// \xNN, and the whole cut to a bounded length. Letters of any language pass unchanged.

#include <cstddef>
#include <string>
#include <string_view>

std::string printable(std::string_view text, std::size_t max_bytes = 300);
