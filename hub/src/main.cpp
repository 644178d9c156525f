// The reference hub server: started by the shell with no arguments and its settings in the
// environment; announces its control port on standard output as "PORT={port}".

#include <curl/curl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "admin_credentials.h"
#include "control_routes.h"
#include "guard.h"
#include "http_server.h"
#include "hub_log.h"
#include "minio_service.h"
#include "postgres_service.h"
#include "postgres_service_roles.h"
#include "request_limits.h"
#include "secret_file.h"
#include "services.h"
#include "settings.h"
#include "updates.h"
#include "web_server.h"
#ifdef VELMO_HUB_WITH_BACKUPS
#include "backup/backup_routes.h"
#endif

namespace fs = std::filesystem;

namespace {

int fatal(const std::string& message) {
  std::cerr << "Velmo Hub: " << message << std::endl;
  return 1;
}

}  // namespace

int main() {
  // Nothing the hub writes is for other accounts on the machine: backups, safety copies,
  // unpacked restores, its settings and the update folder hold the restaurant's data or code that
  // runs with administrator rights.
  ::umask(077);
  // Termination requests are taken by one thread, which stops the server in order; the other
  // threads never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Should the shell end without ending this process (a crash), the hub stops its services in
  // order instead of holding their ports for the next start.
  pid_t launcher = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != launcher) raise(SIGTERM);
  // Connections are bounded by the servers' caps, not by the default of 1,024 descriptors, which
  // a few hundred idle clients would otherwise use up.
  std::size_t descriptors = raise_descriptor_limit();

  Settings settings;
  try {
    settings = settings_from_env();
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  if (sodium_init() < 0) return fatal("cannot initialise libsodium");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  open_hub_log(settings.data_home / "logs");
  hub_log("Velmo Hub " VELMO_HUB_VERSION " starting");

  std::unique_ptr<AdminCredentials> admin;
  try {
    admin =
        std::make_unique<AdminCredentials>(settings.data_home / "admin.json", settings.admin_email);
  } catch (const std::exception& e) {
    return fatal(std::string("cannot store the administrator's credentials: ") + e.what());
  }

  Updates updates(settings.update_feed, VELMO_HUB_VERSION, settings.temp_dir);
  updates.start_refreshing(std::chrono::minutes(60));

  // The password of the hub's own database superuser: the web application logs in without
  // superuser rights, and only the hub connects as a superuser.
  std::string secret_error;
  std::optional<std::string> pg_hub_password =
      load_or_make_secret(settings.data_home / "postgres-maintenance-password", secret_error);
  if (!pg_hub_password)
    return fatal("cannot keep the database maintenance password: " + secret_error);

  fs::path logs = settings.data_home / "logs";
  Services services({
      postgres_ops({settings.pg_bin_dir, settings.pg_data_dir, settings.pg_port,
                    settings.pg_password, *pg_hub_password, "postgres", "velmo", settings.pg_run_as,
                    logs / "postgres.log"}),
      minio_ops({settings.minio_bin_dir, settings.minio_data_dir, settings.minio_port,
                 settings.minio_user, settings.minio_secret_key, logs / "minio.log",
                 settings.pg_run_as}),
      web_server_ops(settings.server_port, settings.app_dir / "webapp"),
  });

  HttpServer control(control_server_limits(descriptors));
  int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fatal("cannot listen on 127.0.0.1");
  install_guard(control, static_cast<std::uint16_t>(port), settings.control_token);
  register_control_routes(control, ControlDeps{settings, services, *admin, updates});

#ifdef VELMO_HUB_WITH_BACKUPS
  BackupDeps backup_deps;
  backup_deps.data_home = settings.data_home;
  backup_deps.pg_bin_dir = settings.pg_bin_dir;
  backup_deps.pg_port = settings.pg_port;
  backup_deps.pg_superuser = kHubSuperuser;
  backup_deps.pg_password = *pg_hub_password;
  backup_deps.pg_account = settings.pg_run_as;
  backup_deps.minio_data_dir = settings.minio_data_dir;
  backup_deps.app_version = VELMO_HUB_VERSION;
  backup_deps.postgres_running = [&services] { return services.is_running(kPostgres); };
  backup_deps.restart_web_server = [&services] { services.request_server_restart(); };
  backup_deps.stop_object_store = [&services] { services.pause(kMinio); };
  backup_deps.start_object_store = [&services] { services.resume(kMinio); };
  backup_deps.log = [](std::string_view line) { hub_log(line); };
  auto backups = start_backup_service(std::move(backup_deps));
  register_backup_routes(control, backups);
  // A restore cut short is settled once PostgreSQL runs and before MinIO starts on its folder.
  services.set_after_start(kPostgres, [backups] { finish_interrupted_restore(*backups); });
#endif

  std::printf("PORT=%d\n", port);
  std::fflush(stdout);
  hub_log("control interface on 127.0.0.1:" + std::to_string(port));
  services.request_start();

  std::thread([&control, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    hub_log("termination requested");
    // Closes the open connections instead of waiting for their clients.
    control.stop();
  }).detach();

  control.listen_after_bind();
#ifdef VELMO_HUB_WITH_BACKUPS
  stop_backup_service(*backups);
#endif
  services.shutdown();
  hub_log("Velmo Hub stopped");
  return 0;
}
