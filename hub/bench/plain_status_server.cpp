// The benchmark's yardstick: a plain cpp-httplib server on 127.0.0.1 that answers GET /api/status
// with a constant status record, with nothing else in the way.

#include <httplib.h>

#include <cstdio>

int main() {
  httplib::Server server;
  // As the hub does; otherwise both wait for delayed acknowledgements and measure only that.
  server.set_tcp_nodelay(true);
  const std::string record =
      R"({"appVersion":"0.1.0","latestVersion":null,"minio":"ERROR","minioError":"No se encontró )"
      R"(MinIO en la carpeta /x/minio.","postgres":"RUNNING","postgresError":null,"server":)"
      R"("RUNNING","serverError":null,"serverPort":8080})";
  server.Get("/api/status", [&record](const httplib::Request&, httplib::Response& res) {
    res.set_content(record, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("PORT=%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
