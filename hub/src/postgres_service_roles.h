#pragma once
// Who may log in to the restaurant's PostgreSQL. The web application logs in as the role that
// hub.env names ("postgres", with VELMO_HUB_POSTGRES_PASSWORD): it owns the restaurant's database
// and everything in it, and has no superuser rights, so that no code in the database (a trigger
// or function that came with a restored backup included) can act beyond it, such as running a
// program on this machine. The hub keeps a superuser of its own for its maintenance (creating the
// database, backups, restores), whose password it made itself and keeps in its data folder.
//
// An installation made before this had the application log in as the superuser that initdb made;
// at its first start that superuser becomes the hub's own, and the application's role is created
// anew and handed the database and its objects, with the data as it was.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The hub's own superuser: the role initdb makes.
inline constexpr const char* kHubSuperuser = "velmo_hub";
// Lives only during the move of an older installation: the superuser that renames the old one.
inline constexpr const char* kMigrationSuperuser = "velmo_hub_migration";

struct DatabaseLogins {
  std::filesystem::path bin_dir;  // psql
  std::uint16_t port = 5432;
  std::string app_user = "postgres";
  std::string app_password;  // hub.env's; never logged
  std::string hub_password;  // the hub superuser's; never logged
  std::string database = "velmo";
};

// Brings the roles and the database to the shape above, from a fresh cluster, an installation of
// an earlier version, or a move cut short; PostgreSQL runs. Safe to repeat on every start (the
// application's password is set from hub.env each time). The Spanish message of a failure.
std::optional<std::string> settle_database_logins(const DatabaseLogins& logins);
