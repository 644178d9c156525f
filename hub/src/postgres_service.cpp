#include "postgres_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "hub_log.h"
#include "log_rotation.h"
#include "port_check.h"
#include "postgres_service_roles.h"
#include "service_account.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Postgres {
  PostgresConfig config;
  pid_t pid = 0;
};

ChildSpec tool(const Postgres& pg, const char* name, std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = pg.config.bin_dir / name;
  spec.args = std::move(args);
  spec.env = base_child_env();
  spec.output_file = pg.config.log_file;
  return spec;
}

// The account gets at least the right to pass through every folder above the data folder.
std::optional<std::string> grant_traverse(const fs::path& data_dir, const RunAs& account) {
  if (auto refused = grant_passage(data_dir, account))
    return "PostgreSQL no tiene acceso a la carpeta " + refused->string() + ".";
  return std::nullopt;
}

std::optional<std::string> prepare_data_dir(const Postgres& pg, const std::optional<RunAs>& as) {
  std::error_code ec;
  fs::create_directories(pg.config.data_dir, ec);
  if (ec) return "No se pudo crear la carpeta de datos de PostgreSQL: " + ec.message() + ".";
  fs::permissions(pg.config.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!as) return std::nullopt;
  // Everything in the data folder belongs to the account, also files that a restore run by the
  // hub itself left behind.
  if (::lchown(pg.config.data_dir.c_str(), as->uid, as->gid) != 0) {
    return "No se pudo preparar la carpeta de datos de PostgreSQL.";
  }
  for (auto it = fs::recursive_directory_iterator(pg.config.data_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), as->uid, as->gid);
  }
  return grant_traverse(pg.config.data_dir, *as);
}

std::optional<std::string> initdb(const Postgres& pg, const std::optional<RunAs>& as) {
  hub_log("initialising the PostgreSQL data folder");
  // The password travels on standard input, never on a command line or in a file.
  ChildSpec spec =
      tool(pg, "initdb",
           {"-D", pg.config.data_dir.string(), "-U", kHubSuperuser, "--auth=scram-sha-256",
            "--pwfile=/dev/stdin", "-E", "UTF8", "--locale=C"});
  spec.run_as = as;
  spec.stdin_text = pg.config.hub_password + "\n";
  ProgramResult r = run_child(spec, within(180s));
  if (!r.started) {
    hub_log("initdb could not be started: " + r.errors);
    return std::string("No se pudo inicializar la base de datos de PostgreSQL.");
  }
  if (r.exit_code != 0) {
    return "No se pudo inicializar la base de datos de PostgreSQL (initdb terminó con el código " +
           std::to_string(r.exit_code) + ").";
  }
  return std::nullopt;
}

bool accepts_connections(const Postgres& pg) {
  ChildSpec spec = tool(pg, "pg_isready",
                        {"-q", "-h", "127.0.0.1", "-p", std::to_string(pg.config.port), "-U",
                         kHubSuperuser, "-d", "postgres"});
  return run_child(spec, within(10s)).exit_code == 0;
}

void stop(Postgres& pg) {
  if (pg.pid <= 0) return;
  ::kill(pg.pid, SIGINT);  // fast shutdown
  if (!wait_child(pg.pid, 60s)) {
    ::kill(pg.pid, SIGQUIT);
    if (!wait_child(pg.pid, 5s)) {
      ::kill(pg.pid, SIGKILL);
      wait_child(pg.pid, 5s);
    }
  }
  pg.pid = 0;
}

// The state letter of a process ('Z' for a zombie), or nothing when there is no such process.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (!stat || paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  return text[paren + 2];
}

bool runs_on_data_dir(pid_t pid, const fs::path& data_dir) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return text.find(data_dir.string()) != std::string::npos;
}

// A postmaster left by an earlier hub that ended without stopping it: one still running on our
// data folder (an orphan, holding the port) is asked for a fast shutdown, which ends its sessions
// and writes a checkpoint, and only when that does not end it soon for an immediate one; one that
// has ended but was never reaped (a zombie, whose process id still answers) would make PostgreSQL
// refuse to start with "lock file already exists", so its lock file goes.
void clear_stale_postmaster(const Postgres& pg) {
  fs::path lock = pg.config.data_dir / "postmaster.pid";
  std::ifstream in(lock);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  in.close();
  auto state = process_state(static_cast<pid_t>(pid));
  if (!state) return;  // gone: PostgreSQL itself sees the lock is stale
  if (*state != 'Z') {
    if (!runs_on_data_dir(static_cast<pid_t>(pid), pg.config.data_dir)) return;
    hub_log("stopping a PostgreSQL left running by an earlier start");
    auto ended_within = [&](int signal, std::chrono::seconds limit) {
      ::kill(static_cast<pid_t>(pid), signal);
      auto deadline = std::chrono::steady_clock::now() + limit;
      while ((state = process_state(static_cast<pid_t>(pid))) && *state != 'Z' &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
      }
      return !state || *state == 'Z';
    };
    if (!ended_within(SIGINT, 30s) && !ended_within(SIGQUIT, 10s)) return;
  }
  std::error_code ec;
  fs::remove(lock, ec);
}

std::optional<std::string> start(Postgres& pg) {
  clear_stale_postmaster(pg);
  for (const char* program : {"postgres", "initdb", "pg_isready", "psql"}) {
    fs::path path = pg.config.bin_dir / program;
    if (::access(path.c_str(), X_OK) != 0) {
      return "No se encontró PostgreSQL: falta el programa " + path.string() + ".";
    }
  }
  if (!port_is_free("127.0.0.1", pg.config.port)) {
    return "El puerto " + std::to_string(pg.config.port) +
           " de PostgreSQL ya está en uso por otro programa.";
  }
  std::optional<RunAs> as;
  if (::geteuid() == 0) {
    as = lookup_account(pg.config.run_as);
    if (!as) as = lookup_account("nobody");
    if (!as) return "No se encontró la cuenta " + pg.config.run_as + " para ejecutar PostgreSQL.";
  }
  if (pg.config.app_password.empty()) {
    return std::string("Falta la contraseña de PostgreSQL (VELMO_HUB_POSTGRES_PASSWORD).");
  }
  if (auto error = prepare_data_dir(pg, as)) return error;
  std::error_code ec;
  if (!fs::exists(pg.config.data_dir / "PG_VERSION", ec)) {
    if (auto error = initdb(pg, as)) return error;
  }

  ChildSpec spec = tool(pg, "postgres",
                        {"-D", pg.config.data_dir.string(), "-p", std::to_string(pg.config.port),
                         "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories="});
  spec.run_as = as;
  spec.parent_death_signal = SIGINT;
  // The service may run for months: its log is rotated as it grows, not only between starts.
  spec.output_rotation = LogLimits{};
  StartedChild started = start_child(spec);
  if (started.pid < 0) return "No se pudo iniciar PostgreSQL: " + started.error + ".";
  pg.pid = started.pid;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!accepts_connections(pg)) {
    if (auto code = child_exit_code(pg.pid)) {
      pg.pid = 0;
      return "PostgreSQL terminó al iniciar (código " + std::to_string(*code) +
             "). Consulta logs/postgres.log.";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop(pg);
      return std::string("PostgreSQL no respondió a tiempo.");
    }
    std::this_thread::sleep_for(100ms);
  }
  DatabaseLogins logins{pg.config.bin_dir,      pg.config.port,         pg.config.app_user,
                        pg.config.app_password, pg.config.hub_password, pg.config.database};
  if (auto error = settle_database_logins(logins)) {
    stop(pg);
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> check(Postgres& pg) {
  if (pg.pid <= 0) return std::nullopt;
  auto code = child_exit_code(pg.pid);
  if (!code) return std::nullopt;
  pg.pid = 0;
  return "PostgreSQL se detuvo de forma inesperada (código " + std::to_string(*code) + ").";
}

}  // namespace

ServiceOps postgres_ops(PostgresConfig config) {
  auto pg = std::make_shared<Postgres>();
  pg->config = std::move(config);
  return ServiceOps{
      [pg] { return start(*pg); },
      [pg] { stop(*pg); },
      [pg] { return check(*pg); },
  };
}
