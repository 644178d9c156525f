#pragma once
// The account a service runs under when the hub runs as root: the services never get the hub's
// rights, so that a fault in one of them (or in what a restored backup makes it do) stays inside
// that account.

#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"

// The account named `name`, or "nobody" when it does not exist; nothing when the hub does not run
// as root (the services then run as the hub's own account).
std::optional<RunAs> service_account(const std::string& name);

// Gives `dir` and everything in it to `account`, and lets the account pass through every folder
// above it (a POSIX ACL entry for that one account). Answers the folder it could not prepare.
std::optional<std::filesystem::path> give_folder_to(const std::filesystem::path& dir,
                                                    const RunAs& account);

// Lets `account` pass through every folder above `dir` that it could not pass yet, with a POSIX
// ACL entry that grants exactly that to that one account and nothing to anyone else. Answers the
// folder it could not open up.
std::optional<std::filesystem::path> grant_passage(const std::filesystem::path& dir,
                                                   const RunAs& account);
