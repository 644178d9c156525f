#include "backup/restore.h"
#include "backup/restore_journal.h"
#include "backup/restore_swap.h"

namespace fs = std::filesystem;

RecoveryResult recover_interrupted_restore(const BackupContext& ctx) {
  std::optional<RestorePlan> plan = read_journal(ctx.deps);
  if (!plan) {
    std::error_code ec;
    if (fs::exists(journal_path(ctx.deps), ec)) {
      ctx.log("restore journal unreadable; left for a person to look at");
    }
    return RecoveryResult::Nothing;
  }
  Restorer r(ctx, *plan);
  ctx.log("finishing or undoing a restore cut short at step " + plan->step);
  const std::string step = plan->step;
  if (step == kUnpacking || step == kLoading) {
    return r.undo() ? RecoveryResult::Undone : RecoveryResult::Pending;
  }
  if (step == kSwappingDatabase) {
    auto swapped = r.database_swapped();
    if (!swapped) return RecoveryResult::Pending;
    if (!*swapped) return r.undo() ? RecoveryResult::Undone : RecoveryResult::Pending;
    r.record(kSwappingObjects);
  }
  if (plan->step == kSwappingObjects) {
    switch (r.swap_objects()) {
      case Restorer::ObjectSwap::Done:
        break;
      case Restorer::ObjectSwap::Undone:
        return RecoveryResult::Undone;
      case Restorer::ObjectSwap::Stuck:
        return RecoveryResult::Pending;
    }
  }
  if (plan->step == kUndoing) {
    return r.reverse_database_swap() ? RecoveryResult::Undone : RecoveryResult::Pending;
  }
  if (plan->step == kFinishing) {
    if (ctx.deps.restart_web_server) ctx.deps.restart_web_server();
    return r.finish() ? RecoveryResult::Finished : RecoveryResult::Pending;
  }
  ctx.log("restore journal names an unknown step: " + plan->step);
  return RecoveryResult::Nothing;
}
