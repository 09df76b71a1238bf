// Who pays for a call through a distribution channel: the channel when it
// brought the upstream key, the account when the platform's key serves it.
// The platform's key serves only models the operator priced, under the
// catalogue's name, whichever entry a call comes by.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/chat_wire.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/portal_user_fixture.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/services/portal/call_history.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/database.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using tessaron::testing::FakeUpstream;
using testing::answer_detail;
using testing::answer_json;
using testing::PortalUserFixture;
using testing::RelayTestAppOptions;

// The one model the fixture's constructor prices. Names that differ from it, even in case alone,
// count as unpriced in the tests below.
constexpr std::string_view kModel = "deepseek-v4-flash";
constexpr std::string_view kPlatformKey = "sk-platform-upstream-key";
// Gives the relay tokens to charge for: 12 + 30 = 42.
constexpr std::string_view kUsage =
    R"({"prompt_tokens":12,"completion_tokens":30,"total_tokens":42})";

// Switches off the relay's built-in fake so that calls go out to the provider host, where the
// test's own upstream records them. The platform key set here is the one expected in the outgoing
// authorization header.
RelayTestAppOptions served_on_the_platform_key() {
  RelayTestAppOptions options;
  options.env["RELAY_FAKE_UPSTREAM"] = "false";
  options.env["RELAY_UPSTREAM_BASE_URL"] = "https://" + std::string(testing::kProviderHost) + "/v1";
  options.env["RELAY_UPSTREAM_API_KEY"] = std::string(kPlatformKey);
  return options;
}

// Sends sealed calls from a registered user through a registered channel. Two identities travel
// with such a call: the sealed part names the account, the bearer token names the channel, and the
// tests check which of them pays.
class ChannelCallBilling : public ::testing::Test, public PortalUserFixture {
 protected:
  struct Registered {
    std::string account_id;
    std::string token;
  };

  ChannelCallBilling()
      : PortalUserFixture(served_on_the_platform_key()),
        identity_(protocol::generate_client_identity()) {
    // Runs in the body because the app exists only once the base class is constructed. Without
    // this price, calls on the platform key would be answered with 404.
    testing::price_model(app(), kModel, 1'000'000, 1'000'000);
  }

  // Takes the headers by value, so the content type can be added without touching the caller's
  // list.
  platform::HttpAnswer post(const std::string& path, const std::string& body,
                            std::vector<platform::Header> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return app().call("POST", path, std::move(headers), body);
  }

  // Both open to anyone by default.
  Registered register_user() {
    const auto answer = post("/v1/users/register", "{}");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. After a failure the helper goes on and may hand back
    // empty strings.
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto body = answer_json(answer);
    return {body.value("account_id", ""), body.value("access_token", "")};
  }
  // Its key; its id lands in `channel_id` when given.
  std::string register_channel(const json& body, std::string* channel_id = nullptr) {
    // The body decides who pays later: an empty object registers a channel without an upstream
    // key, while `upstream_base_url` and `upstream_api_key` make it bring its own.
    const auto answer = post("/v1/channels/register", body.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (channel_id) *channel_id = answer_json(answer).value("channel_id", "");
    return answer_json(answer).value("channel_key", "");
  }

  // Builds a new request on each call, so two calls carry different request ids. A test that wants
  // to send the same request twice has to keep the result and post it again.
  protocol::SecureChatRequest sealed(const Registered& user, std::string_view model_alias) {
    protocol::SecureChatRequestOptions options;
    options.relay_public_key = runtime().server_public_key;
    options.tenant_id = user.account_id;
    options.vendor_token = user.token;
    options.messages = {protocol::ChatMessage{"user", "请概括这段文字"}};
    options.model_alias = std::string(model_alias);
    options.max_tokens = 256;
    // Timestamps come from the fixture's clock rather than the machine's, so they agree with the
    // time the test app runs on.
    options.now = [this] { return clock().unix_seconds(); };
    return protocol::build_secure_chat_request(options, identity_).request;
  }

  platform::HttpAnswer channel_call(const Registered& user, const std::string& channel_key) {
    const auto request = sealed(user, kModel);
    // Remembered before posting, so the id is there for the lookup in
    // `billing_status_of_last_call` whatever the answer is.
    last_request_id_ = request.request_id;
    return post("/v1/chat/completions",
                testing::openai_chat_body(request, testing::kSecureModel, false),
                {{"Authorization", "Bearer " + channel_key}});
  }

  // An upstream answer with usage the relay can bill, whole or streamed.
  void answer_next_call(bool streams) {
    // Queues a single reply, so it has to be called before each call that is expected to reach the
    // upstream. Tests that expect a refusal queue nothing.
    FakeUpstream::Reply reply;
    if (streams) {
      reply.content_type = "text/event-stream";
      // The usage block comes before the end marker; usage sent after it would arrive when the
      // stream is already over.
      reply.blocks = std::vector<std::string>{FakeUpstream::sse_delta("answer"),
                                              FakeUpstream::sse_usage(kUsage),
                                              std::string(FakeUpstream::kSseDone)};
    } else {
      reply.body = FakeUpstream::completion_body("answer", std::string(kUsage));
    }
    fake().push(reply);
  }

  // Goes through the portal's own row conversion, so the tests see the status a user would see.
  // The fallback text matches no expected status and thus makes a missing row plain in the failure
  // message.
  std::string billing_status_of_last_call(const std::string& account_id) {
    for (const auto& row : store().portal_user_call_items(account_id).items) {
      if (row.request_id == last_request_id_) return services::portal_call_item(row).billing_status;
    }
    return "no such call";
  }

  protocol::ClientIdentity identity_;
  std::string last_request_id_;
};

TEST_F(ChannelCallBilling, ACallOnThePlatformsKeyThroughAFreshChannelIsHeldAndCharged) {
  const auto user = register_user();
  const auto channel_key = register_channel(json::object());

  // The account is new and holds no credit, so the call stops at 402. The empty upstream log shows
  // that credit is checked before anything is sent.
  const auto refused = channel_call(user, channel_key);
  EXPECT_EQ(refused.status, 402) << refused.body;
  EXPECT_EQ(answer_detail(refused), "insufficient unified credit");
  EXPECT_TRUE(fake().received().empty());

  // Enough credit for the second attempt; apart from the queued reply, nothing else changes
  // between the refused and the served call.
  store().grant_credit(user.account_id, 10'000'000, protocol::DEFAULT_CURRENCY, "seed", "seed");
  answer_next_call(false);
  const auto served = channel_call(user, channel_key);
  ASSERT_EQ(served.status, 200) << served.body;
  // Exactly one request in the log, although two calls were made: the refused one never left the
  // relay.
  ASSERT_EQ(fake().received().size(), 1u);
  EXPECT_EQ(fake().received().back().headers.get("authorization"),
            "Bearer " + std::string(kPlatformKey));
  EXPECT_EQ(billing_status_of_last_call(user.account_id), "billed");
}

TEST_F(ChannelCallBilling, AChannelThatBringsItsOwnKeyIsStillBilledElsewhere) {
  const auto user = register_user();
  const auto channel_key = register_channel(
      {{"upstream_base_url", "https://" + std::string(testing::kProviderHost) + "/v1"},
       {"upstream_api_key", "sk-channel-own-key"}});

  // An account with no credit at all.
  answer_next_call(false);
  // The same empty balance that led to 402 on the platform key is no obstacle here, since the
  // channel's key serves the call and the account is not charged.
  const auto served = channel_call(user, channel_key);
  ASSERT_EQ(served.status, 200) << served.body;
  ASSERT_EQ(fake().received().size(), 1u);
  EXPECT_EQ(fake().received().back().headers.get("authorization"), "Bearer sk-channel-own-key");
  EXPECT_EQ(billing_status_of_last_call(user.account_id), "external_billing");
}

// The ways into the relay. The sealed entries post the sealed request itself, the distribution
// entries wrap it in a chat body under the channel's key, and the cloud user sends plain JSON with
// the user's token.
enum class Entry {
  sealed_whole,
  sealed_lines,
  distribution_whole,
  distribution_events,
  cloud_user
};

// `streams` selects the shape of the queued upstream reply, so it has to fit the entry it stands
// beside.
struct EntryCase {
  const char* name;
  Entry entry;
  bool streams;
};

// Order matters: a later test picks the two distribution entries by their positions 2 and 3.
constexpr EntryCase kEntries[] = {
    {"sealed, whole", Entry::sealed_whole, false},
    {"sealed, JSON lines", Entry::sealed_lines, true},
    {"distribution, whole", Entry::distribution_whole, false},
    {"distribution, events", Entry::distribution_events, true},
    {"cloud user", Entry::cloud_user, false},
};

class PlatformKeyModels : public ChannelCallBilling {
 protected:
  // The account gets credit up front, so a refusal in these tests comes from the model and not
  // from an empty balance. The base constructor has already priced `kModel` by now.
  PlatformKeyModels() {
    user_ = register_user();
    store().grant_credit(user_.account_id, 10'000'000, protocol::DEFAULT_CURRENCY, "seed", "seed");
    channel_key_ = register_channel(json::object());
  }

  // One call naming `model` by `entry`; the request id it carries, when it
  // was sealed here, lands in `request_id`.
  platform::HttpAnswer call(Entry entry, std::string_view model, std::string* request_id,
                            const std::string& channel_key) {
    // The outer name gets the prefix only when it lacks it: "gpt-4o" becomes "secure-gpt-4o",
    // while "secure-deepseek-v4-flash" stays as it is. The sealed alias keeps the caller's
    // spelling.
    const std::string outer =
        model.starts_with("secure-") ? std::string(model) : "secure-" + std::string(model);
    switch (entry) {
      // No request is sealed here, so `request_id` is left untouched; callers take an empty id to
      // mean there is nothing to look up. The extra braces around the message make `messages` an
      // array of one object.
      case Entry::cloud_user:
        return post(
            "/v1/user/chat/completions",
            json{{"model", model}, {"messages", {{{"role", "user"}, {"content", "x"}}}}}.dump(),
            {{"Authorization", "Bearer " + user_.token}});
      case Entry::sealed_whole:
      case Entry::sealed_lines: {
        const auto request = sealed(user_, model);
        *request_id = request.request_id;
        // Both sealed entries post the same kind of body; the path alone decides between a whole
        // answer and JSON lines.
        return post(entry == Entry::sealed_whole ? "/v1/secure/chat/completions"
                                                 : "/v1/secure/chat/completions/stream",
                    protocol::record_json_text(request));
      }
      case Entry::distribution_whole:
      case Entry::distribution_events: {
        const auto request = sealed(user_, model);
        *request_id = request.request_id;
        // The last argument is `false` for a whole answer and nullopt for events, and `kEntries`
        // pairs the latter with a streamed upstream reply.
        return post(
            "/v1/chat/completions",
            testing::openai_chat_body(
                request, outer,
                entry == Entry::distribution_whole ? std::optional<json>(false) : std::nullopt),
            {{"Authorization", "Bearer " + channel_key}});
      }
    }
    return {};
  }

  // Reads the database file directly, past the store. The query must name its result `n`, and an
  // aggregate without GROUP BY yields one row even for an empty table, so the result can be
  // dereferenced.
  std::int64_t count(const std::string& sql) {
    auto db = store::Connection::open(app().dir() / "relay.sqlite3");
    return db->query_one(sql)->integer("n");
  }
  std::int64_t holds() { return count("SELECT COUNT(*) AS n FROM credit_preauthorizations"); }
  // Counts usage debits alone, so the credit seeded in the constructor does not show up as a
  // charge.
  std::int64_t debits() {
    return count("SELECT COUNT(*) AS n FROM credit_ledger WHERE entry_type = 'usage_debit'");
  }
  std::int64_t audit_rows() { return count("SELECT COUNT(*) AS n FROM audit_events"); }

  Registered user_;
  std::string channel_key_;
};

// Every spelling of the priced model reaches the upstream under the
// catalogue's name on the platform's key and is charged, on every entry.
TEST_F(PlatformKeyModels, EveryEntryChargesThePricedModelUnderItsCatalogueName) {
  for (const auto& entry : kEntries) {
    for (const std::string_view model : {"deepseek-v4-flash", "secure-deepseek-v4-flash"}) {
      SCOPED_TRACE(std::string(entry.name) + " naming " + std::string(model));
      // Ten calls share one app, five entries by two spellings, so upstream requests and debits
      // are compared with the counts just before each call rather than with fixed totals.
      const auto before = fake().received().size();
      const auto debited = debits();
      answer_next_call(entry.streams);
      std::string request_id;
      const auto answer = call(entry.entry, model, &request_id, channel_key_);
      ASSERT_EQ(answer.status, 200) << answer.body;
      // Kept in a local so that `sent`, a reference into it, stays valid for the checks below.
      const auto received = fake().received();
      ASSERT_EQ(received.size(), before + 1);
      const auto& sent = received.back();
      EXPECT_EQ(sent.headers.get("authorization"), "Bearer " + std::string(kPlatformKey));
      EXPECT_EQ(json::parse(sent.body)["model"], kModel);
      EXPECT_EQ(debits(), debited + 1) << "the call was not charged";
      // Empty for the cloud user, whose request was not sealed by the test; the audit row is
      // checked for the other entries.
      if (!request_id.empty()) {
        const auto stored = store().get_audit_event(request_id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->model_alias, kModel);
      }
    }
  }
}

// A model without a price is refused before any hold, nonce, record or
// upstream call, naming the model; the same sealed request is served once
// the operator prices it.
TEST_F(PlatformKeyModels, AModelWithoutAPriceIsRefusedBeforeAnythingIsSpent) {
  struct Name {
    std::string_view sent;
    std::string_view named;  // as the refusal names it
  };
  // The first two differ from the priced model in case alone, which shows that names are matched
  // exactly. The refusal drops the "secure-" prefix but keeps the caller's capitals.
  const Name names[] = {{"DeepSeek-V4-Flash", "DeepSeek-V4-Flash"},
                        {"secure-DeepSeek-V4-Flash", "DeepSeek-V4-Flash"},
                        {"gpt-4o", "gpt-4o"},
                        {"gpt-4o-nonexistent", "gpt-4o-nonexistent"},
                        {"byok", "byok"}};
  for (const auto& entry : kEntries) {
    for (const auto& name : names) {
      SCOPED_TRACE(std::string(entry.name) + " naming " + std::string(name.sent));
      std::string request_id;
      const auto answer = call(entry.entry, name.sent, &request_id, channel_key_);
      EXPECT_EQ(answer.status, 404) << answer.body;
      EXPECT_EQ(answer_detail(answer),
                "model \"" + std::string(name.named) + "\" is not available on this relay");
      // These two entries also repeat the text under `error.message`; the check is limited to
      // them.
      if (entry.entry == Entry::distribution_whole || entry.entry == Entry::cloud_user) {
        EXPECT_EQ(answer_json(answer)["error"]["message"], answer_detail(answer));
      }
    }
  }
  // Checked once after all 25 refusals, five entries by five names: none of them reached the
  // upstream, placed a hold or left an audit row.
  EXPECT_TRUE(fake().received().empty());
  EXPECT_EQ(holds(), 0);
  EXPECT_EQ(audit_rows(), 0);

  // Sealed once and posted twice with identical bytes. Had the refusal used up the nonce, the
  // second post would be turned away as a replay instead of being served after the model is
  // priced.
  const auto request = sealed(user_, "gpt-4o");
  const auto body = protocol::record_json_text(request);
  EXPECT_EQ(post("/v1/secure/chat/completions", body).status, 404);
  testing::price_model(app(), "gpt-4o");
  answer_next_call(false);
  const auto served = post("/v1/secure/chat/completions", body);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(json::parse(fake().received().back().body)["model"], "gpt-4o");
  EXPECT_EQ(debits(), 1);
}

// A channel that brought its own key pays for what it serves: its calls
// are not held to the relay's prices.
TEST_F(PlatformKeyModels, AChannelsOwnKeyServesModelsTheRelayNeverPriced) {
  std::string channel_id;
  const auto own_key = register_channel(
      {{"upstream_base_url", "https://" + std::string(testing::kProviderHost) + "/v1"},
       {"upstream_api_key", "sk-channel-own-key"}},
      &channel_id);
  // The channel routes the model to its own provider.
  store::ChannelModelRouteFields route;
  // Maps the name callers use to the provider's own: a call for "secure-gpt-4o" goes upstream as
  // "gpt-4o", which this test never prices.
  route.secure_model = "secure-gpt-4o";
  route.upstream_model = "gpt-4o";
  route.provider = "openai";
  route.upstream_base_url = "https://" + std::string(testing::kProviderHost) + "/v1";
  store().create_channel_model_route("cmr_own_gpt_4o", channel_id, route);
  // Positions 2 and 3 are the distribution entries, the ones for which `call` uses the channel
  // key.
  for (const auto entry : {kEntries[2], kEntries[3]}) {
    SCOPED_TRACE(entry.name);
    answer_next_call(entry.streams);
    std::string request_id;
    const auto answer = call(entry.entry, "gpt-4o", &request_id, own_key);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto received = fake().received();
    ASSERT_FALSE(received.empty());
    const auto& sent = received.back();
    EXPECT_EQ(sent.headers.get("authorization"), "Bearer sk-channel-own-key");
    EXPECT_EQ(json::parse(sent.body)["model"], "gpt-4o");
  }
  // The account does hold credit from the constructor, so zero debits means the calls were not
  // charged to it, rather than that it could not pay.
  EXPECT_EQ(debits(), 0);
}

}  // namespace
}  // namespace tessaron::relay::http
