/*
 * Runs the MinIO object store as a child process behind ServiceOps. minio_ops keeps one Minio
 * record in a shared pointer that the start, stop and check closures share; its pid is 0 when no
 * child is known. start checks the program, both ports and the password, hands the data folder to
 * the service account, launches the child with its output rotated, and polls the health endpoint
 * until it answers. check reports an exit noticed later, and stop ends the child.
 */
#include "minio_service.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "child_process.h"
#include "log_rotation.h"
#include "port_check.h"
#include "service_account.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Minio {
  MinioConfig config;
  pid_t pid = 0;
};

// Timeouts of 1 s to connect and 2 s to read keep each poll of the 60 s start loop short; any
// answer other than 200, or none, counts as not ready.
bool healthy(const Minio& m) {
  httplib::Client client("127.0.0.1", m.config.port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  auto res = client.Get("/minio/health/live");
  return res && res->status == 200;
}

void stop(Minio& m) {
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGTERM);
  // A child that ignores SIGTERM for 30 s is killed; pid is cleared even when the last 5 s wait
  // ends without the child.
  if (!wait_child(m.pid, 30s)) {
    ::kill(m.pid, SIGKILL);
    wait_child(m.pid, 5s);
  }
  m.pid = 0;
}

std::optional<std::string> start(Minio& m) {
  fs::path program = m.config.bin_dir / "minio";
  if (::access(program.c_str(), X_OK) != 0) {
    return "No se encontró MinIO en la carpeta " + m.config.bin_dir.string() + ".";
  }
  // The console takes the next port, e.g. 9000 gives 9001, and both must be free before the start.
  std::uint16_t console_port = static_cast<std::uint16_t>(m.config.port + 1);
  for (std::uint16_t port : {m.config.port, console_port}) {
    if (!port_is_free("127.0.0.1", port)) {
      return "El puerto " + std::to_string(port) + " de MinIO ya está en uso por otro programa.";
    }
  }
  // A password shorter than 8 characters, an empty one included, stops the start before any child
  // runs.
  if (m.config.root_password.size() < 8) {
    return std::string("Falta la clave de MinIO (VELMO_HUB_MINIO_SECRET_KEY).");
  }
  std::error_code ec;
  fs::create_directories(m.config.data_dir, ec);
  // Also after a restore, whose files the hub itself unpacked.
  std::optional<RunAs> as = service_account(m.config.run_as);
  if (as) {
    if (auto refused = give_folder_to(m.config.data_dir, *as)) {
      return "MinIO no tiene acceso a la carpeta " + refused->string() + ".";
    }
  }
  ChildSpec spec;
  spec.run_as = as;
  spec.program = program;
  spec.args = {"server",
               "--address",
               "127.0.0.1:" + std::to_string(m.config.port),
               "--console-address",
               "127.0.0.1:" + std::to_string(console_port),
               m.config.data_dir.string()};
  spec.env = base_child_env();
  spec.env.push_back("MINIO_ROOT_USER=" + m.config.root_user);
  spec.env.push_back("MINIO_ROOT_PASSWORD=" + m.config.root_password);
  spec.env.push_back("MINIO_BROWSER_REDIRECT=off");
  spec.output_file = m.config.log_file;
  // The service may run for months: its log is rotated as it grows, not only between starts.
  spec.output_rotation = LogLimits{};
  StartedChild started = start_child(spec);
  if (started.pid < 0) return "No se pudo iniciar MinIO: " + started.error + ".";
  m.pid = started.pid;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!healthy(m)) {
    // A child that exits while starting is caught here with its exit code instead of waiting out
    // the deadline.
    if (auto code = child_exit_code(m.pid)) {
      m.pid = 0;
      return "MinIO terminó al iniciar (código " + std::to_string(*code) +
             "). Consulta logs/minio.log.";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop(m);
      return std::string("MinIO no respondió a tiempo.");
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::optional<std::string> check(Minio& m) {
  if (m.pid <= 0) return std::nullopt;
  auto code = child_exit_code(m.pid);
  if (!code) return std::nullopt;
  m.pid = 0;
  return "MinIO se detuvo de forma inesperada (código " + std::to_string(*code) + ").";
}

}  // namespace

ServiceOps minio_ops(MinioConfig config) {
  auto m = std::make_shared<Minio>();
  m->config = std::move(config);
  return ServiceOps{
      [m] { return start(*m); },
      [m] { stop(*m); },
      [m] { return check(*m); },
  };
}
