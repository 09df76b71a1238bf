#pragma once

// Helpers for the download and delivery kit tests: a candidate layout in a
// temporary directory with a variable map the test changes between calls,
// files written and read whole, and programs run to check our bytes with
// tools that share none of our code (sha256sum, Python's zipfile, bash).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/http/downloads.hpp"
#include "relay/store/tests/store_fixture.hpp"
#include "test_support/program_runner.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http::testing {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string process_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// Runs a program to its end; standard output, or a test failure.
inline std::string run_program(const std::string& program, const std::vector<std::string>& args,
                               std::vector<std::string> env = {}) {
  if (env.empty()) env.push_back("PATH=" + process_path());
  tessaron::testing::ProgramRun run(program, args, env);
  const auto status = run.wait_exit();
  EXPECT_EQ(status, std::optional<int>(0)) << program << ": " << run.err();
  return run.out();
}

// One GET on its own connection with the Host given (the documents are made
// for the host a request names), read until the server closes.
inline tessaron::testing::RawAnswer get_as(std::uint16_t port, const std::string& target,
                                           const std::string& host = "127.0.0.1",
                                           const std::string& extra_headers = "") {
  tessaron::testing::RawSocket socket(port);
  socket.send_all("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
                  extra_headers + "\r\n");
  return tessaron::testing::parse_answer(socket.recv_until_close());
}

// sha256sum's digest of a file: an implementation we share nothing with.
inline std::string sha256sum_of(const std::filesystem::path& file) {
  const std::string out = run_program("/usr/bin/sha256sum", {file.string()});
  return out.substr(0, out.find(' '));
}

// A temporary working directory and candidate root, with variables the test
// sets in a map that the places read at every call.
class DownloadLayout {
 public:
  DownloadLayout() : variables_(std::make_shared<std::map<std::string, std::string>>()) {}

  DownloadPlaces places() const {
    return DownloadPlaces{.lookup =
                              [vars = variables_](const std::string& name) {
                                const auto it = vars->find(name);
                                return it == vars->end() ? std::nullopt
                                                         : std::optional<std::string>(it->second);
                              },
                          .working_directory = work(),
                          .fixed_root = root()};
  }
  void set(const std::string& name, const std::string& value) { (*variables_)[name] = value; }
  void unset(const std::string& name) { variables_->erase(name); }

  std::filesystem::path work() const { return dir_.path() / "work"; }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path other(const std::string& name) const {
    return dir_.path() / "other" / name;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  store::TempDir dir_;
  std::shared_ptr<std::map<std::string, std::string>> variables_;
};

}  // namespace tessaron::relay::http::testing
