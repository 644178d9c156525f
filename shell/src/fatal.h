#pragma once
// A failure that leaves the shell unable to work. what() is the fixed English message, followed
// by ": " and the cause where there is one ("failed to write hub.env: Permission denied"). The
// desktop layer reports it and ends the process.

#include <stdexcept>
#include <string>

struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
