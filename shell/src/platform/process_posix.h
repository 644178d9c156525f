#pragma once
// What the Linux process layer offers beyond process.h: a way for tests to make the reading of
// a process's /proc entry fail, as it does when the process is reaped between the open and the
// read, so that the tree kill can be shown to survive it.

#include <cstdint>
#include <functional>

namespace platform {

// Asked before each read of /proc/PID/NAME ("stat" or "environ"); when it answers true the read
// fails. It may also throw, as any unexpected failure in the middle of a scan would. An empty
// function (the default) fails nothing.
using ProcReadFault = std::function<bool(std::uint32_t pid, const char* name)>;
void set_proc_read_fault(ProcReadFault fault);

}  // namespace platform
