#pragma once
// What the restore rehearsals found, kept in the data folder ("rehearsals.json") so that it
// survives restarts: the newest rehearsal, for the status, and per backup file whether its newest
// rehearsal passed, for the list and the retention rule.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kRehearsalRecordName = "rehearsals.json";

struct RehearsedFile {
  std::string path;
  std::string created_at;    // the backup's own time, from its manifest: tells a file apart
  std::string verified_at;   // the newest rehearsal's time when it passed; empty otherwise
  std::string verify_error;  // the newest rehearsal's reason when it failed; empty otherwise
};

struct RehearsalRecord {
  // The newest rehearsal that ran to its end.
  struct Latest {
    std::string path;
    std::string backup_created_at;
    bool passed = false;
    std::string error_message;
    std::string ran_at;
  };
  std::optional<Latest> latest;
  std::vector<RehearsedFile> files;

  // Notes a rehearsal that ran to its end.
  void note(const std::string& path, const std::string& created_at, bool passed,
            const std::string& reason, const std::string& ran_at);
  // The record of the file at `path` made at `created_at`, when there is one.
  const RehearsedFile* find(const std::string& path, const std::string& created_at) const;
  // The newest backup (by its own time) whose newest rehearsal passed and whose file is there.
  std::optional<std::filesystem::path> newest_verified() const;
  // Forgets the files that have gone.
  void drop_missing();

  nlohmann::json status_json() const;  // the status's "rehearsal": null or the newest
};

RehearsalRecord load_rehearsal_record(const std::filesystem::path& file);
bool save_rehearsal_record(const std::filesystem::path& file, const RehearsalRecord& record);
