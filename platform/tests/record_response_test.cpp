// Built from protocol/record.hpp and platform/http.hpp only, as route files
// are: no JSON library header is included here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "protocol/record.hpp"

namespace tessaron::platform {
namespace {

struct StatementLine {
  std::string item;
  std::int64_t credits = 0;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& StatementLine::descriptor() {
  using R = StatementLine;
  static const auto d = protocol::RecordDescriptor::of<R>(
      "StatementLine",
      {protocol::field<&R::item>("item"), protocol::field<&R::credits>("credits").has_default()});
  return d;
}

struct Statement {
  std::string team;
  std::optional<std::string> note;
  std::vector<StatementLine> lines;
  double rate = 0.0;
  bool settled = false;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& Statement::descriptor() {
  using R = Statement;
  static const auto d = protocol::RecordDescriptor::of<R>(
      "Statement", {protocol::field<&R::team>("team"), protocol::field<&R::note>("note"),
                    protocol::field<&R::lines>("lines").has_default(),
                    protocol::field<&R::rate>("rate").has_default(),
                    protocol::field<&R::settled>("settled").has_default()});
  return d;
}

const Statement kFull{"团队 \"A\"", std::nullopt, {{"chat, v4", -3}, {"sms", 12}}, 0.25, true};
const Statement kBare{"b", "n\n", {}, 0.0, false};

// Written by hand from the declaration: field order, null for an empty
// optional, raw non-ASCII, escaped quotes and line breaks, no spaces.
constexpr const char* kFullJson =
    R"({"team":"团队 \"A\"","note":null,"lines":[{"item":"chat, v4","credits":-3},)"
    R"({"item":"sms","credits":12}],"rate":0.25,"settled":true})";
constexpr const char* kBareJson =
    R"({"team":"b","note":"n\n","lines":[],"rate":0.0,"settled":false})";

TEST(RecordResponse, SameBytesAsTheRecordWriterOverARealServer) {
  Router router;
  router.get("/full", [](Request&) { return Response::record(kFull); });
  router.post("/created", [](Request&) { return Response::record(kBare); }, {.status = 201});
  router.get("/accepted", [](Request&) { return Response::record(kBare, 202); });
  router.get("/list/none",
             [](Request&) { return Response::record_list(std::vector<Statement>{}); });
  router.get("/list/one", [](Request&) { return Response::record_list(std::vector{kFull}); });
  router.get("/list/two", [](Request&) {
    return Response::record_list(std::vector{kFull, kBare}, 203);
  });
  HttpServer server(router, {});
  server.start();

  ASSERT_EQ(protocol::record_json_text(kFull), kFullJson);
  ASSERT_EQ(protocol::record_json_text(kBare), kBareJson);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"one record", "GET", "/full", 200, kFullJson},
      {"the route's own success status", "POST", "/created", 201, kBareJson},
      {"an explicit status", "GET", "/accepted", 202, kBareJson},
      {"an empty list", "GET", "/list/none", 200, "[]"},
      {"a list of one", "GET", "/list/one", 200, std::string("[") + kFullJson + "]"},
      {"a list of two with its status", "GET", "/list/two", 203,
       std::string("[") + kFullJson + "," + kBareJson + "]"},
  };
  CurlTransport client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall call;
    call.method = c.method;
    call.url = "http://127.0.0.1:" + std::to_string(server.port()) + c.target;
    call.protocols = AllowedProtocols::kHttpAndHttps;
    auto answer = client.send(call);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers.get("Content-Type"), kJsonMediaType);
    EXPECT_EQ(answer.body, c.body);
  }
  server.stop();
}

}  // namespace
}  // namespace tessaron::platform
