#include "platform/request_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "platform/tests/http_test_support.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "test_support/resident_memory.hpp"

namespace tessaron::platform {
namespace {

using namespace std::chrono_literals;
using testing::parse_answer;
using testing::RawSocket;

struct Greeting {
  std::string name;
  std::int64_t count = 1;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& Greeting::descriptor() {
  using R = Greeting;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "Greeting", {
                      protocol::field<&R::name>("name").max_length(40),
                      protocol::field<&R::count>("count").has_default(),
                  });
  return d;
}

constexpr std::size_t kLargeBodyLimit = 17 * 1024 * 1024;

// A typed-body route on a real loopback server; /large takes bodies of up to
// 17 MiB.
class TypedBodyServer : public ::testing::Test {
 protected:
  TypedBodyServer() {
    auto greet = with_body<Greeting>([this](Request&, Greeting g) {
      ++handled_;
      return Response::json_text(protocol::record_json_text(g));
    });
    router_.post("/greet", greet);
    router_.post("/large", greet, {.max_body_bytes = kLargeBodyLimit});
    server_.start();
  }

  // The head and the body go out separately, so the test itself holds no
  // second copy of a large body while the server reads it.
  testing::RawAnswer post(const std::string& target, const std::string& body) {
    RawSocket s(server_.port());
    s.send_all("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n");
    s.send_all(body);
    return parse_answer(s.recv_until_close());
  }

  std::atomic<int> handled_{0};
  Router router_;
  HttpServer server_{router_, ServerOptions{}};
};

// An object of `first` and `members` more members: keys k0, k1, ... or one
// key again and again.
std::string object_of(std::size_t members, bool distinct,
                      const std::string& first = R"("name":"ann")") {
  std::string text = "{" + first;
  for (std::size_t i = 0; i < members; ++i) {
    text += distinct ? ",\"k" + std::to_string(i) + "\":0" : R"(,"count":0)";
  }
  return text + "}";
}

// Each member of an object used to cost a search through the members before
// it, so a body of many keys held a worker for seconds to minutes.
TEST_F(TypedBodyServer, BodiesOfManyKeysAreAnsweredQuickly) {
  const std::string four_mib = object_of(kDefaultMaxBodyBytes / 12, true);
  ASSERT_GT(four_mib.size(), kDefaultMaxBodyBytes - 1024 * 1024);
  ASSERT_LE(four_mib.size(), kDefaultMaxBodyBytes);

  const std::string accepted = R"({"name":"ann","count":1})";
  std::string repeated = object_of(protocol::kMaxJsonMembers - 2, false);
  repeated.back() = ',';
  repeated += R"("count":7})";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;  // empty: refused as invalid JSON
  };
  const Case cases[] = {
      {"4 MiB of distinct keys, more than an object may hold", four_mib, ""},
      {"as many distinct keys as an object may hold",
       object_of(protocol::kMaxJsonMembers - 1, true), accepted},
      {"one key repeated as often as an object allows, the last value kept", repeated,
       R"({"name":"ann","count":7})"},
      {"a wide object under a key the record ignores",
       R"({"name":"ann","extra":)" + object_of(protocol::kMaxJsonMembers - 1, true, R"("x":1)") +
           "}",
       accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = post("/greet", c.body);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.answer.empty()) {
      EXPECT_EQ(answer.status, 422);
      EXPECT_NE(answer.body.find(R"("type":"json_invalid")"), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
}

// Text the record never looks at must still not cost more than its size, nor
// turn into a server failure.
TEST_F(TypedBodyServer, BodiesThatWouldBuildTooMuchAreRefusedAsInvalidJson) {
  std::string numbers = "[0";
  numbers.reserve(16 * 1024 * 1024);
  while (numbers.size() < 16 * 1024 * 1024 - 2) numbers += ",0";
  numbers += "]";

  struct Case {
    const char* name;
    const char* target;
    std::string body;
  };
  const Case cases[] = {
      {"a number too large for a double under an ignored key", "/greet",
       R"({"name":"ann","extra":1e999})"},
      {"a negative one in a nested list", "/greet", R"({"name":"ann","extra":[[-1e400]]})"},
      {"a 16 MiB array of numbers", "/large", numbers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tessaron::testing::reset_peak_resident());
    const std::size_t before = tessaron::testing::peak_resident_bytes();
    const auto answer = post(c.target, c.body);
    const std::size_t grown = tessaron::testing::peak_resident_bytes() - before;
    ASSERT_EQ(answer.status, 422);
    const auto detail = nlohmann::json::parse(answer.body).at("detail");
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["type"], "json_invalid");
    EXPECT_EQ(detail[0]["loc"][0], "body");
    EXPECT_LT(grown, 64u * 1024 * 1024);
  }
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace tessaron::platform
