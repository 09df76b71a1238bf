// Stands in for tessaron-connector in the supervisor tests. Started with no
// arguments like the real one; its behaviour comes from the environment:
//   FAKE_CONNECTOR_MODE   exit | silent | ready | stale
//   FAKE_CONNECTOR_RECORD directory where it writes <pid>.txt: its working
//                         directory, open descriptors and environment
//   FAKE_CONNECTOR_DELAY_MS  wait before listening (ready, stale)
// When listening it answers /health with a connector's health body and `/`
// with a small page of its own, and writes one line per request for `/` to
// standard output, which the supervisor appends to the client's log.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/tests/health_answers.hpp"

extern char** environ;

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void record(const std::string& dir) {
  const std::string path = dir + "/" + std::to_string(::getpid()) + ".txt";
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return;
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd)) std::fprintf(out, "cwd=%s\n", cwd);
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own || std::atoi(entry->d_name) == ::fileno(out)) continue;
      std::fprintf(out, "fd=%s\n", entry->d_name);
    }
    ::closedir(fds);
  }
  for (char** e = environ; *e; ++e) std::fprintf(out, "env=%s\n", *e);
  std::fclose(out);
}

constexpr const char* kMainPage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<title>Fake Tessaron Connector</title></head>"
    "<body><h1>Fake Tessaron Connector</h1></body></html>";

int serve(bool stale) {
  const std::string host = variable("SECURE_CONNECTOR_HOST");
  const int port = std::atoi(variable("SECURE_CONNECTOR_PORT").c_str());
  const int delay = std::atoi(variable("FAKE_CONNECTOR_DELAY_MS").c_str());
  if (delay > 0) ::usleep(static_cast<useconds_t>(delay) * 1000);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    std::perror("fake connector: cannot listen");
    return 4;
  }
  std::printf("fake connector listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);

  tessaron::desktop::testing::HealthBody body;
  body.build_id = stale ? "development" : variable("SECURE_CONNECTOR_BUILD_ID");
  body.local_base_url = "http://" + host + ":" + std::to_string(port) + "/v1";
  const std::string health_answer =
      tessaron::desktop::testing::http_answer("HTTP/1.1 200 OK", body.text());
  const std::string main_page_answer =
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
      std::to_string(std::strlen(kMainPage)) + "\r\nconnection: close\r\n\r\n" + kMainPage;
  for (;;) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    char request[2048];
    const ssize_t got = ::read(client, request, sizeof request);
    const std::string head(request, got > 0 ? static_cast<std::size_t>(got) : 0);
    const bool main_page = head.starts_with("GET / ");
    const std::string& answer = main_page ? main_page_answer : health_answer;
    (void)!::write(client, answer.data(), answer.size());
    ::close(client);
    if (main_page) {
      std::printf("fake connector served GET /\n");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main() {
  const std::string record_dir = variable("FAKE_CONNECTOR_RECORD");
  if (!record_dir.empty()) record(record_dir);
  const std::string mode = variable("FAKE_CONNECTOR_MODE");
  if (mode == "exit") {
    std::printf("fake connector: invalid SECURE_CONNECTOR_PORT\n");
    std::fflush(stdout);
    std::fprintf(stderr, "fake connector: giving up\n");
    return 3;
  }
  if (mode == "ready" || mode == "stale") return serve(mode == "stale");
  for (;;) ::pause();
}
