#pragma once

// A connector application behind the real HTTP server on a loopback port,
// for the cases where what matters happens below the router: the server's
// threads surviving an answer, or who sits at the other end of the socket.

#include <string>
#include <vector>

#include "connector/tests/app_fixture.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "test_support/loopback_call.hpp"

namespace tessaron::connector::testing {

class ServedConnector {
 public:
  explicit ServedConnector(AppBuild build)
      : app_(make_app(std::move(build))), server_(*app_.router, platform::ServerOptions{}) {
    server_.start();
  }

  const ConnectorApp& app() const { return app_; }
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

  platform::HttpAnswer send(const std::string& method, const std::string& path,
                            std::vector<platform::Header> headers = {},
                            std::string body = {}) const {
    return tessaron::testing::loopback_call(port(), method, path, std::move(headers),
                                            std::move(body));
  }

 private:
  ConnectorApp app_;
  platform::HttpServer server_;
};

}  // namespace tessaron::connector::testing
