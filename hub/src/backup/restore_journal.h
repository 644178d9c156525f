#pragma once
// The restore journal: a small file in the data folder that names everything a restore creates or
// renames and the step it has reached. It is written and flushed before each step, so that the
// next start can finish or undo a restore cut short by a kill or a power cut.

#include <filesystem>
#include <optional>
#include <string>

#include "backup/backup_deps.h"

// The steps of a restore as the journal names them. Before the database swap has committed a
// restore cut short is undone; after it, it is finished.
inline constexpr const char* kUnpacking = "unpacking";
inline constexpr const char* kLoading = "loading";
inline constexpr const char* kSwappingDatabase = "swapping-database";
inline constexpr const char* kSwappingObjects = "swapping-objects";
inline constexpr const char* kUndoing = "undoing";
inline constexpr const char* kFinishing = "finishing";

// Everything a restore creates or renames, and the step it has reached: written to the journal
// and flushed before each step, so that a restart can finish or undo it.
struct RestorePlan {
  std::string step;
  std::string database;            // the live database's name
  std::string incoming_db;         // the restored copy, until it takes the live name
  std::string outgoing_db;         // the replaced database, after it gave up the live name
  std::string restorer_role;       // the role that loads the dump; it owns the restored copy
  bool replaces_database = false;  // whether a live database existed to be replaced
  std::filesystem::path work;      // the unpacked dump
  std::filesystem::path objects;   // the object store's folder; empty when there is none
  std::filesystem::path incoming_objects;
  std::filesystem::path outgoing_objects;
  bool had_objects = false;  // whether the object store had a folder when its swap began
};

// Answers an English description of a failure to write it, or an empty text.
std::string write_journal(const BackupDeps& deps, const RestorePlan& plan);
// The journal's plan, when one is there and is whole. The names it holds are checked against
// what a restore of this installation makes, so a damaged journal cannot aim the recovery at
// anything else.
std::optional<RestorePlan> read_journal(const BackupDeps& deps);
void remove_journal(const BackupDeps& deps);
std::filesystem::path journal_path(const BackupDeps& deps);
// Where a journal that could not be used is kept for a person to look at.
std::filesystem::path rejected_journal_path(const BackupDeps& deps);
