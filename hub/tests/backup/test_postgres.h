/*
 * Starts one PostgreSQL cluster per test process the first time shared() is called and keeps it
 * until static destruction, when the destructor stops it and deletes its folder. The private
 * constructor runs initdb, then pg_ctl start, then creates the application role; it records the
 * first failing step in why_ and sets ok_ only when all of them pass, so tests check ok() before
 * they use connection() or sql(). run_as carries out each tool, dropping to the unprivileged
 * account when one was chosen, and free_port picks the listening port. The superuser and
 * application connections share the port and differ only in role and password.
 */
#pragma once
// A throw-away PostgreSQL for the backup tests: its own cluster in a temporary folder, on a free
// port of 127.0.0.1, with password logins for the superuser "postgres". PostgreSQL refuses to run
// as root, so under root (as in CI) the cluster belongs to an unprivileged account.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backup/pg_tools.h"

#ifndef VELMO_PG_BIN_DIR
// The default tool folder when the build does not define VELMO_PG_BIN_DIR; every tool path and
// both connections are built from it.
#define VELMO_PG_BIN_DIR "/usr/lib/postgresql/15/bin"
#endif

namespace velmo_test {

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel assign a free loopback port, which getsockname reads back;
// the socket is closed so the server can bind that port itself.
inline std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Each character comes from one random_device draw taken modulo 16; 24 characters make each role's
// password.
inline std::string random_hex(std::size_t n) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// Runs a program and waits; as `account` when one is given (we are root then).
struct Account {
  uid_t uid;
  gid_t gid;
};

// Returns the child's exit status, -1 when a signal ended it, 126 when it could not switch to the
// account and 127 when execv failed. Groups and the group id are changed before the user id,
// because once setuid drops root they can no longer be changed. Only standard output goes to
// /dev/null, so the tool's error messages still reach the test's stderr. argv[0] must be a full
// path, since execv does not search PATH.
inline int run_as(const std::optional<Account>& account, const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    if (account) {
      if (setgroups(0, nullptr) != 0 || setgid(account->gid) != 0 || setuid(account->uid) != 0) {
        _exit(126);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestPostgres {
 public:
  static TestPostgres& shared() {
    static TestPostgres instance;
    return instance;
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  PgConnection connection() const { return {VELMO_PG_BIN_DIR, port_, "postgres", password_}; }
  // The account the cluster runs under when the tests run as root.
  const std::optional<Account>& account() const { return account_; }
  // The web application's login: no superuser, as the hub sets it up.
  static constexpr const char* kAppRole = "velmo_app";
  PgConnection app_connection() const { return {VELMO_PG_BIN_DIR, port_, kAppRole, app_password_}; }
  std::uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }

  // The output of `sql` run in `database`; a failure fails the test.
  std::string sql(const std::string& database, const std::string& statement) const {
    // A failure is recorded with EXPECT rather than ASSERT, so the test goes on and gets whatever
    // output there was.
    ProgramResult r = run_sql(connection(), database, statement);
    EXPECT_EQ(r.exit_code, 0) << statement << "\n" << r.errors;
    return r.output;
  }

  void create_database(const std::string& name) const {
    // WITH (FORCE) ends sessions still open on a database left by an earlier test, so the name can
    // be reused; quote_ident keeps the name a single identifier.
    sql("postgres", "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    sql("postgres", "CREATE DATABASE " + quote_ident(name));
  }

  std::vector<std::string> databases_like(const std::string& prefix) const {
    // The output is cut at each newline and empty lines are skipped, e.g. "a\nb\n" gives {"a",
    // "b"}; text after the last newline is not kept.
    std::string out = sql("postgres", "SELECT datname FROM pg_database WHERE datname LIKE " +
                                          quote_literal(prefix + "%") + " ORDER BY 1");
    std::vector<std::string> names;
    std::size_t start = 0, nl;
    while ((nl = out.find('\n', start)) != std::string::npos) {
      if (nl > start) names.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return names;
  }

  ~TestPostgres() {
    if (started_) {
      // Immediate mode stops without a checkpoint, and -w waits until the server is down, so the
      // folder is not removed under a running server.
      run_as(account_, {std::string(VELMO_PG_BIN_DIR) + "/pg_ctl", "-D", (dir_ / "data").string(),
                        "-m", "immediate", "-w", "stop"});
    }
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  // Each early return leaves ok_ false with why_ set; the destructor still cleans up whatever dir_
  // and started_ record.
  TestPostgres() {
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) pw = getpwnam("nobody");
      if (pw == nullptr) {
        why_ = "no unprivileged account to run PostgreSQL";
        return;
      }
      account_ = Account{pw->pw_uid, pw->pw_gid};
    }
    // mkdtemp replaces the Xs in place, so tmpl then holds the name of the folder it created.
    char tmpl[] = "/tmp/velmo-test-pg-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    password_ = random_hex(24);
    {
      // initdb reads the superuser password from this file through --pwfile; the inner block
      // closes the stream so the text is flushed before initdb runs.
      std::ofstream pw(dir_ / "pw");
      pw << password_ << "\n";
    }
    fs::create_directories(dir_ / "sock");
    // initdb and the server run as the account and must write the data folder, read the password
    // file and create socket files, so all three change owner.
    if (account_) {
      for (const fs::path& p : {dir_, dir_ / "pw", dir_ / "sock"}) {
        if (chown(p.c_str(), account_->uid, account_->gid) != 0) {
          why_ = "chown failed";
          return;
        }
      }
    }
    const std::string bin = VELMO_PG_BIN_DIR;
    // Connections over the local socket are trusted while TCP ones need a scram-sha-256 password;
    // --no-sync skips flushing to disk.
    if (run_as(account_, {bin + "/initdb", "-D", (dir_ / "data").string(), "-U", "postgres",
                          "--pwfile=" + (dir_ / "pw").string(), "--auth-local=trust",
                          "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"}) !=
        0) {
      why_ = "initdb failed";
      return;
    }
    // Another test process may take the same free port first; then try another.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      port_ = free_port();
      std::string options = "-p " + std::to_string(port_) + " -k " + (dir_ / "sock").string() +
                            " -c listen_addresses=127.0.0.1 -c fsync=off";
      // With -w and -t 60 pg_ctl waits up to 60 seconds for the server to come up and reports
      // failure through its exit status, which is how a port taken in the meantime is noticed.
      started_ = run_as(account_,
                        {bin + "/pg_ctl", "-D", (dir_ / "data").string(), "-l",
                         (dir_ / "log").string(), "-o", options, "-w", "-t", "60", "start"}) == 0;
    }
    if (!started_) {
      why_ = "pg_ctl start failed";
      return;
    }
    app_password_ = random_hex(24);
    // The role is made over the superuser connection; quote_literal keeps the password a single
    // string literal.
    if (run_sql(connection(), "postgres",
                std::string("CREATE ROLE ") + kAppRole + " LOGIN NOSUPERUSER PASSWORD " +
                    quote_literal(app_password_))
            .exit_code != 0) {
      why_ = "the application's role could not be made";
      return;
    }
    ok_ = true;
  }

  std::optional<Account> account_;
  fs::path dir_;
  std::string password_;
  std::string app_password_;
  std::uint16_t port_ = 0;
  // Set only after a successful start; tells the destructor whether there is a server to stop.
  bool started_ = false;
  bool ok_ = false;
  std::string why_;
};

}  // namespace velmo_test
