#pragma once

// A stand-in relay on a loopback port for tests: canned answers by method
// and path (the query is ignored for matching), custom handlers for answers
// a canned body cannot give, and a record of every request received.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace tessaron::testing {

class FakeRelay {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Received {
    std::string method;
    std::string target;  // path and query as sent
    platform::Headers headers;
    std::string body;
    // The caller's end of its connection: requests with the same port came
    // over one connection.
    std::uint16_t peer_port = 0;
  };

  // Listens on 127.0.0.1 and an ephemeral port at once; unknown paths
  // answer 404 {"detail":"Not Found"}.
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void set_answer(std::string_view method, std::string_view path, Answer answer);
  // Takes precedence over a canned answer of the same method and path.
  void set_handler(std::string_view method, std::string_view path, platform::Handler handler);

  // GET /v1/public-key: {"public_key": key}.
  void set_public_key(std::string_view public_key);
  // GET /v1/marketplace/models: the given body.
  void set_marketplace_models(std::string body, int status = 200);
  // GET /v1/portal/user/byok-model: the given body.
  void set_byok_model(std::string body, int status = 200);

  std::vector<Received> received() const;
  std::vector<Received> received(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::testing
