#pragma once
// The hub server's settings, read once at launch from the environment that the shell gives it
// (the hub.env keys and the control token).

#include <cstdint>
#include <filesystem>
#include <string>

struct Settings {
  std::string control_token;             // never logged
  std::filesystem::path app_dir;         // the folder of the launcher
  std::filesystem::path data_home;       // the installation's data folder (…/VelmoHub)
  std::filesystem::path pg_data_dir;     // VELMO_HUB_DATA_DIR
  std::filesystem::path pg_bin_dir;      // VELMO_HUB_POSTGRES_BIN_DIR
  std::uint16_t pg_port = 5432;          // VELMO_HUB_POSTGRES_PORT
  std::string pg_password;               // VELMO_HUB_POSTGRES_PASSWORD; never logged
  std::string pg_run_as = "velmohub";    // account that runs PostgreSQL when the hub is root
  std::filesystem::path minio_bin_dir;   // VELMO_HUB_MINIO_BIN_DIR
  std::filesystem::path minio_data_dir;  // VELMO_HUB_MINIO_DATA_DIR
  std::uint16_t minio_port = 9000;       // VELMO_HUB_MINIO_PORT; the console is the next port
  std::string minio_user = "velmo-hub";  // VELMO_HUB_MINIO_ACCESS_KEY
  std::string minio_secret_key;          // VELMO_HUB_MINIO_SECRET_KEY; never logged
  std::uint16_t server_port = 8080;      // VELMO_HUB_SERVER_PORT
  std::string admin_email = "admin@velmo.local";  // VELMO_HUB_ADMIN_EMAIL
  std::string update_feed;                        // VELMO_HUB_UPDATE_FEED, else the maker's feed
  std::filesystem::path temp_dir;                 // the user's temporary folder
};

// The maker's update feed, used unless VELMO_HUB_UPDATE_FEED names another.
inline constexpr const char* kDefaultUpdateFeed = "https://descargas.velmo.app/hub/latest.json";

// Reads the settings. Throws std::runtime_error with an English message when the control token
// is missing or a port is not a number from 1 to 65535.
Settings settings_from_env();

// The folder that holds the running executable.
std::filesystem::path executable_dir();
