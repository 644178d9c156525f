/*
 * Picks the account a service runs under and readies folders for it. service_account answers an
 * account only when the hub's effective user is root, falling back to "nobody". give_folder_to
 * gives a folder and what lies below it to the account, then calls grant_passage. grant_passage
 * checks each folder above, from the root down, and runs setfacl to add an execute entry for the
 * account's uid wherever no bit lets it through.
 */
#include "service_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "hub_log.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<RunAs> service_account(const std::string& name) {
  if (::geteuid() != 0) return std::nullopt;
  if (auto account = lookup_account(name)) return account;
  return lookup_account("nobody");
}

std::optional<fs::path> give_folder_to(const fs::path& dir, const RunAs& account) {
  // Only a failure on the folder itself is answered; entries below are changed best effort, and
  // lchown changes a symlink itself, never its target.
  if (::lchown(dir.c_str(), account.uid, account.gid) != 0) return dir;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), account.uid, account.gid);
  }
  return grant_passage(dir, account);
}

std::optional<fs::path> grant_passage(const fs::path& dir, const RunAs& account) {
  fs::path absolute = fs::absolute(dir).lexically_normal();
  std::vector<fs::path> ancestors;
  for (fs::path p = absolute.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    struct stat st {};
    // A folder that cannot be examined is skipped rather than answered.
    if (::stat(it->c_str(), &st) != 0) continue;
    bool passes = (st.st_mode & S_IXOTH) || (st.st_uid == account.uid && (st.st_mode & S_IXUSR)) ||
                  (st.st_gid == account.gid && (st.st_mode & S_IXGRP));
    if (passes) continue;
    ChildSpec spec;
    spec.program = "/usr/bin/setfacl";
    spec.args = {"-m", "u:" + std::to_string(account.uid) + ":x", it->string()};
    spec.env = base_child_env();
    ProgramResult r = run_child(spec, within(10s));
    if (r.exit_code != 0) return *it;
    hub_log("granted the account " + std::to_string(account.uid) + " passage through " +
            it->string());
  }
  return std::nullopt;
}
