#pragma once
// Hooks through which tests make the system answer as it seldom does on a test machine (a read
// of /proc that fails half way, a file system without links, a child that outlives SIGKILL), or
// watch what the shell's threads do. The shell's own code never calls them. Hooks of one
// platform's layer are defined only in that layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

// ensure_hub_env, asking status_of for the metadata of hub.env (fs::status's form) instead of
// the file system.
using HubEnvStatusQuery =
    std::function<std::filesystem::file_status(const std::filesystem::path&, std::error_code&)>;
void ensure_hub_env(const std::filesystem::path& app_dir, const HubEnvStatusQuery& status_of);

// How often the exit watchers have polled, and how many are still running, in this process. A
// watcher that has ended reports nothing more; tests wait on these instead of on the clock.
std::uint64_t exit_watch_polls();
std::size_t exit_watchers_running();

namespace platform {

// Asked before each read of /proc/PID/NAME ("stat" or "environ"); when it answers true the read
// fails, as it does when the process is reaped between the open and the read. It may also throw,
// as any unexpected failure in the middle of a scan would. An empty function fails nothing.
using ProcReadFault = std::function<bool(std::uint32_t pid, const char* name)>;
void set_proc_read_fault(ProcReadFault fault);

// Asked before each SIGKILL the tree kill sends; when it answers true the signal is not sent, as
// if the process had not died of it (one stuck in an uninterruptible wait).
using KillFault = std::function<bool(std::uint32_t pid)>;
void set_kill_fault(KillFault fault);
// How long the tree kill waits for the processes it killed to be gone (10 s unless set).
void set_kill_wait_bound(std::chrono::milliseconds bound);

// While true, link() is refused with EPERM, as FAT and exFAT refuse it.
void set_links_refused(bool refused);

}  // namespace platform
