/*
 * Sends HTTP calls to a test app through the chat and model-list routes and checks the answers
 * against what the relay stored and counted. In the chat tests build() seals a request,
 * openai_chat_body wraps it in an OpenAI-style body, and the call carries a bearer key or a
 * channel signature as its proof. The fixture's channel is the shared state: adding a route or an
 * account binding changes what it serves, so those tests depend on the order of their calls.
 * Commits, syncs, audit events and failed authentications are read before a call and compared as
 * differences, so what came earlier does not matter.
 */
#include "relay/http/distribution_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/model_alias.hpp"
#include "relay/http/channel_config_blocks.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/services/upstream/tessaron_key.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/eventually.hpp"
#include "test_support/sqlite_syncs.hpp"
#include "test_support/wal_commits.hpp"

namespace tessaron::relay::http::distribution_routes_test {
namespace {

using nlohmann::json;
using testing::detail_of;
using testing::kSecureModel;

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kDistributionChatPath = "/v1/distribution/chat/completions";
// Where OpenAI clients point with whatever key they hold, the refusal says
// which keys the path takes.
constexpr std::string_view kExpectedKeys =
    "invalid channel credential: expected an account key or a channel key";

// The base fixture is built before channel_, which is why make_channel() can run in the
// initializer list. GoogleTest makes a new fixture object for each test, so routes_ starts again
// at 0.
class DistributionEntry : public testing::SealedChatTest {
 protected:
  DistributionEntry() : channel_(make_channel()) {}

  // Takes the headers by value and appends the content type to its own copy, so a caller can send
  // the same signed headers twice without the second call differing from the first.
  platform::HttpAnswer post(std::vector<platform::Header> headers, std::string body,
                            std::string path = std::string(kChatPath)) {
    headers.push_back({"Content-Type", "application/json"});
    return app_.call("POST", path, std::move(headers), std::move(body));
  }
  platform::Header bearer(const std::string& token) const {
    return {"Authorization", "Bearer " + token};
  }
  // A whole answer through the good channel: proves a request is still
  // usable (its nonce was not spent) after a refusal.
  platform::HttpAnswer send_whole(const protocol::SecureChatRequest& request) {
    // The explicit false asks for one JSON body instead of an event stream.
    return post({bearer(channel_.key)}, testing::openai_chat_body(request, kSecureModel, false));
  }

  // Encodes the key with the running app's own secretbox key, since a key sealed under another one
  // could not be opened by the route. The expiry is in unix seconds and is meant to be taken from
  // app_.clock(), the app's own time.
  std::string tessaron_key(const std::string& channel_id, std::int64_t expires_at) {
    return services::encode_tessaron_key(app_.runtime().secretbox_key,
                                         json{{"version", "tessaron-key-v1"},
                                              {"channel_id", channel_id},
                                              {"upstream_base_url", "https://api.provider.test/v1"},
                                              {"upstream_api_key", "sk-tessaron-key"},
                                              {"expires_at", expires_at}});
  }

  // The upstream model is derived from the secure alias, so a route cannot pair an alias with some
  // other model by mistake. The counter is raised before use, giving the ids "route-1", "route-2"
  // and so on, distinct within a test.
  void add_route(const std::string& channel_id, const std::string& secure_model) {
    store::ChannelModelRouteFields fields;
    fields.secure_model = secure_model;
    fields.upstream_model = protocol::upstream_model_alias(secure_model);
    fields.provider = "compatible";
    fields.upstream_base_url = "https://api.provider.test/v1";
    app_.store().create_channel_model_route("route-" + std::to_string(++routes_), channel_id,
                                            fields);
  }

  testing::TestChannel channel_;
  int routes_ = 0;
};

// The entry's own checks (source window, channel, its use) commit with
// the call's, before the upstream call: with the record and the seal, at
// most three commits, whole or streamed.
TEST_F(DistributionEntry, CommitsACallInAtMostThreeWrites) {
  // The commits are counted on the database file the app itself was set up with.
  const std::filesystem::path database = app_.settings().database_path;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    // Built anew for each round, because an answered call spends its request's nonce and a second
    // send would be a replay.
    const auto request = build().request;
    // Read after build(), so nothing done while preparing the request enters the difference.
    const auto before = tessaron::testing::wal_commits(database);
    ASSERT_EQ(post({bearer(channel_.key)}, testing::openai_chat_body(request, kSecureModel, stream))
                  .status,
              200);
    // Checked before the second count, so that a call whose seal is missing cannot pass merely by
    // having committed less.
    ASSERT_TRUE(sealed_event(request.request_id).has_value());
    EXPECT_LE(tessaron::testing::wal_commits(database) - before, 3);
  }
}

// The entry's checks queue for the shared group, as every chat road's do,
// so that calls arriving together share its commit: behind a shared group
// that holds the write lock the call waits in its queue, rather than for
// the lock in a group of its own, and is answered once that group ends.
TEST_F(DistributionEntry, QueuesItsChecksForTheSharedGroup) {
  auto& store = app_.store();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    // Both flags are declared inside the loop, so the streamed round does not begin with the
    // values the whole round left behind.
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      // The flag is set from inside the group's body, which tells the test that the group has
      // really begun. The body then spins, which keeps the group open until release is set.
      store.group_writes_shared([&] {
        holding = true;
        while (!release.load()) std::this_thread::yield();
      });
    });
    // The result is kept instead of asserted at once. A failed ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the whole process.
    const bool held = tessaron::testing::eventually([&] { return holding.load(); });
    const auto request = build().request;
    // A plain int is enough here: the caller thread writes it and the test reads it after
    // caller.join(), which orders the two.
    int status = 0;
    // The call cannot finish while the holder's group is open, so it runs on its own thread and
    // leaves this one free to watch the queue and then let go.
    std::thread caller([&] {
      status =
          post({bearer(channel_.key)}, testing::openai_chat_body(request, kSecureModel, stream))
              .status;
    });
    // Well inside the store's lock wait, so a call blocked on the lock is
    // still waiting when this gives up.
    const bool queued = held && tessaron::testing::eventually(
                                    [&] { return store.shared_group_bodies_waiting() == 1; },
                                    std::chrono::seconds(2));
    // Has to come before the joins and happen whatever was seen above: the holder spins until this
    // is true, so joining it first would wait forever.
    release = true;
    holder.join();
    caller.join();
    // From here on both threads have been joined, so an assertion may leave the test early.
    ASSERT_TRUE(held);
    EXPECT_TRUE(queued) << "the checks took the lock in a group of their own";
    EXPECT_EQ(status, 200);
  }
}

// Counts syncs from before the relay opens its file.
struct CountedSyncs {
  tessaron::testing::SqliteSyncs syncs;
};

// Base classes are built in the order they are listed, so the counter in CountedSyncs exists
// before DistributionEntry sets up the app. Swapping the two would let the relay open its file
// uncounted.
class DistributionSyncs : protected CountedSyncs, public DistributionEntry {};

// The entry's checks share the call's commit before the upstream call,
// which leaves its sync to the record's: one sync of the journal a call,
// and nothing left unsynced once the caller has its answer.
TEST_F(DistributionSyncs, SyncsTheJournalOnceACall) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const auto request = build().request;
    const auto before = syncs.journal_syncs();
    ASSERT_EQ(post({bearer(channel_.key)}, testing::openai_chat_body(request, kSecureModel, stream))
                  .status,
              200);
    // An exact count, unlike the upper bound on commits: a call may commit up to three times yet
    // sync once. Zero would mean the journal was not synced by the time the caller had its answer,
    // and two would mean an extra sync on the way.
    EXPECT_EQ(syncs.journal_syncs() - before, 1);
    EXPECT_FALSE(syncs.journal_unsynced());
  }
}

// Each row is refused at one step, in the entry's order: the channel
// before the body is read, the body and its sealed request, the model
// before anything of the sealed request is checked. None spends the
// request's nonce or leaves an audit record.
TEST_F(DistributionEntry, RefusesEachBrokenCallAtItsStepLeavingTheRequestUsable) {
  // A second channel, so that channel_ stays usable for the resend that follows each refusal.
  const auto disabled = make_channel("disabled");
  // One refusal: send gets the round's freshly sealed request and returns the answer, which must
  // carry exactly this status and detail.
  struct Row {
    std::string name;
    std::function<platform::HttpAnswer(const protocol::SecureChatRequest&)> send;
    int status;
    std::string detail;
    bool counted;  // as a failed authentication
  };
  const auto envelope = [](const protocol::SecureChatRequest& r) {
    return protocol::secure_envelope_content(r);
  };
  // Keeps the outer model and stream member valid, so that the messages are the one thing a row
  // can get wrong.
  const auto with_messages = [](json messages) {
    return json{{"model", kSecureModel}, {"messages", std::move(messages)}, {"stream", false}}
        .dump();
  };
  // The counted rows are the four that present a credential which proves no channel. An absent
  // credential, a disabled channel and a faulty body add nothing to the count.
  const std::vector<Row> rows{
      {"no bearer", [&](auto& r) { return post({}, testing::openai_chat_body(r, kSecureModel)); },
       401, std::string(kExpectedKeys), false},
      {"a bearer of another scheme",
       [&](auto& r) {
         // The key itself is right and just the scheme is wrong, so this shows that a known key is
         // not accepted outside a Bearer header.
         return post({{"Authorization", "Basic " + channel_.key}},
                     testing::openai_chat_body(r, kSecureModel));
       },
       401, std::string(kExpectedKeys), true},
      {"an unknown channel key",
       [&](auto& r) {
         return post({bearer("not-a-key")}, testing::openai_chat_body(r, kSecureModel));
       },
       401, std::string(kExpectedKeys), true},
      {"a disabled channel's key",
       [&](auto& r) {
         return post({bearer(disabled.key)}, testing::openai_chat_body(r, kSecureModel));
       },
       403, "channel is disabled", false},
      {"a signature over a disabled channel",
       [&](auto& r) {
         // Built once and used for both the signature and the call, because the signature is made
         // over these exact bytes.
         const auto body = testing::openai_chat_body(r, kSecureModel);
         return post(signed_headers(disabled, body), body);
       },
       403, "channel is disabled", false},
      {"an expired Tessaron key",
       [&](auto& r) {
         // An expiry equal to the clock's current second already counts as expired. The row below
         // adds 60 seconds, so there the missing channel is the cause of the refusal.
         return post({bearer(tessaron_key(channel_.id, app_.clock().unix_seconds()))},
                     testing::openai_chat_body(r, kSecureModel));
       },
       401, "invalid tessaron key", true},
      {"a Tessaron key of a missing channel",
       [&](auto& r) {
         return post({bearer(tessaron_key("no-such-channel", app_.clock().unix_seconds() + 60))},
                     testing::openai_chat_body(r, kSecureModel));
       },
       401, "invalid channel credential", true},
      {"a JSON array after a valid key",
       [&](auto&) { return post({bearer(channel_.key)}, "[1,2]"); }, 400, "invalid JSON payload",
       false},
      {"messages that are no list",
       [&](auto&) {
         return post({bearer(channel_.key)},
                     json{{"model", kSecureModel}, {"messages", "x"}}.dump());
       },
       400, "messages must contain secure envelope", false},
      {"no message carries an envelope",
       [&](auto&) {
         // The second entry is a bare string. The answer still speaks of a missing envelope, so an
         // entry that is no object is passed over instead of being refused for its type.
         return post({bearer(channel_.key)},
                     with_messages({{{"role", "user"}, {"content", "hello"}}, "not an object"}));
       },
       400, "secure envelope is required", false},
      {"an envelope text that does not decode",
       [&](auto&) {
         // The prefix alone marks the text as an envelope, so the refusal is for one that is
         // malformed and not for one that is absent.
         return post({bearer(channel_.key)},
                     with_messages({{{"role", "user"}, {"content", "secure-envelope-v1:@@@"}}}));
       },
       400, "secure envelope is malformed", false},
      {"a first \"{\" message of other JSON; the later envelope is not tried",
       [&](auto& r) {
         // The two leading spaces do not keep the text from being taken as envelope JSON. The
         // second message holds a valid envelope, so going on to it would have led to an accepted
         // call.
         return post({bearer(channel_.key)},
                     with_messages({{{"role", "user"}, {"content", "  {\"hello\":1}"}},
                                    {{"role", "user"}, {"content", envelope(r)}}}));
       },
       400, "secure envelope is invalid", false},
      {"an outer model without the secure prefix",
       [&](auto& r) {
         return post({bearer(channel_.key)}, testing::openai_chat_body(r, "deepseek-v4-flash"));
       },
       400, "secure model alias is required", false},
      {"a sealed alias of another model",
       [&](auto& r) {
         // Carries the secure prefix and so gets past the check of the row above, to fail on the
         // comparison with the sealed alias.
         return post({bearer(channel_.key)}, testing::openai_chat_body(r, "secure-qwen-max"));
       },
       400, "secure envelope model does not match requested model", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bundle = build();
    // Read again for each row, since the resend at the end of the previous one added a record.
    const auto events = audit_events();
    const auto failures = source_failures();
    const auto answer = row.send(bundle.request);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(detail_of(answer), row.detail);
    EXPECT_EQ(source_failures(), failures + (row.counted ? 1 : 0));
    EXPECT_EQ(audit_events(), events);
    // Comes after the counts are compared because it adds a record itself. It sends the very
    // request that was refused, so a nonce spent by the refusal would show here.
    const auto intact = send_whole(bundle.request);
    EXPECT_EQ(intact.status, 200) << intact.body;
    EXPECT_EQ(audit_events(), events + 1);
  }
}

// A gateway's own paths keep the channel refusal as it was; only the bare
// paths, which account keys share, name both keys: the chat path and the
// model list alike. Either way a presented credential counts as a failed
// one and an absent one does not, and the refusal names a call for the
// OpenAI clients that read one.
TEST_F(DistributionEntry, OnlyTheBarePathsNameTheKeysTheyTake) {
  // A credential case that is tried on each path below; counted tells whether it must raise the
  // source's failure count.
  struct Row {
    const char* name;
    std::vector<platform::Header> headers;
    bool counted;
  };
  const std::vector<Row> rows{
      {"no key", {}, false},
      {"an OpenAI key", {bearer("sk-proj-not-ours")}, true},
      {"a key of another scheme", {{"Authorization", "Basic abc"}}, true},
  };
  // The bare member picks the expected detail: the long text naming both keys, or the short one of
  // the gateway's own paths.
  const struct Path {
    const char* method;
    std::string path;
    bool bare;
  } paths[] = {
      {"POST", std::string(kChatPath), true},
      {"POST", std::string(kDistributionChatPath), false},
      {"GET", "/v1/models", true},
      {"GET", "/v1/models/" + std::string(kSecureModel), true},
      {"GET", "/v1/distribution/models", false},
  };
  // Gathers the ids across the paths and credential cases, so that a repeated one shows as a set
  // smaller than the number of calls.
  std::set<std::string> ids;
  for (const auto& path : paths) {
    for (const auto& row : rows) {
      SCOPED_TRACE(path.path + ": " + row.name);
      const auto failures = source_failures();
      const auto answer =
          std::string_view(path.method) == "POST"
              ? post(row.headers, testing::openai_chat_body(build().request, kSecureModel),
                     path.path)
              : app_.call("GET", path.path, row.headers);
      EXPECT_EQ(answer.status, 401) << answer.body;
      EXPECT_EQ(detail_of(answer),
                path.bare ? kExpectedKeys : std::string_view("invalid channel credential"));
      EXPECT_EQ(source_failures(), failures + (row.counted ? 1 : 0));
      // A missing header becomes the empty string, which the pattern below rejects, so absence
      // fails as a wrong id does.
      const auto id = std::string(answer.headers.get("x-request-id").value_or(""));
      EXPECT_TRUE(std::regex_match(id, std::regex("req_[0-9a-f]{32}"))) << id;
      ids.insert(id);
    }
  }
  // Five paths with three credential cases make 15 calls, so 15 distinct ids are expected.
  EXPECT_EQ(ids.size(), std::size(paths) * rows.size()) << "each answer names its own call";
}

// Varies the alias sealed inside the request while send_whole keeps the outer model at
// kSecureModel. It is the counterpart of the refused row whose sealed alias belongs to another
// model.
TEST_F(DistributionEntry, AcceptsTheSealedAliasInEachOfTheOuterModelsForms) {
  for (const std::string& alias :
       {std::string("deepseek-v4-flash"), std::string("secure-deepseek-v4-flash"),
        protocol::upstream_model_alias("secure-deepseek-v4-flash")}) {
    SCOPED_TRACE(alias);
    auto given = options();
    given.model_alias = alias;
    const auto answer = send_whole(build(given).request);
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
}

// `stream` absent asks for events; present, its truth decides, and any
// non-empty text (even "false") is true.
TEST_F(DistributionEntry, StreamsUnlessTheBodysStreamMemberIsFalse) {
  // An empty optional leaves the stream member out of the body, while a JSON null puts it in. The
  // two differ in outcome: absent gives events, and null is present but not true, so it gives a
  // whole answer.
  struct Case {
    std::string name;
    std::optional<json> stream;
    bool events;
  };
  const std::vector<Case> cases{
      {"absent", std::nullopt, true},
      {"false", false, false},
      {"the text \"false\"", "false", true},
      {"zero", 0, false},
      {"null", nullptr, false},
      {"true", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bundle = build();
    const auto answer = post({bearer(channel_.key)},
                             testing::openai_chat_body(bundle.request, kSecureModel, c.stream));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The record is looked up by the request's id, so the counts below are compared with this
    // call's own record.
    const auto stored = stored_event(bundle.request.request_id);
    ASSERT_TRUE(stored.has_value());
    // Where OpenAI's clients read the call's id.
    EXPECT_EQ(answer.headers.get("x-request-id"), bundle.request.request_id);
    if (c.events) {
      EXPECT_EQ(answer.headers.get("Content-Type"), "text/event-stream");
      EXPECT_TRUE(answer.body.ends_with("data: [DONE]\n\n"));
      // The stop event names the billed counts for the connector to pass on.
      const auto last = answer.body.rfind("data: {");
      // The search from the end for "data: {" passes over the closing "data: [DONE]" line, whose
      // text starts with a bracket. Adding 6 skips "data: ": if the match is at 100 and its
      // newline at 150, the JSON starts at 106 and is 44 characters long.
      const auto stop =
          json::parse(answer.body.substr(last + 6, answer.body.find('\n', last) - last - 6));
      const auto& event = stored->event.get();
      EXPECT_EQ(stop.at("choices").at(0).at("finish_reason"), "stop");
      EXPECT_EQ(stop.at("usage"), json({{"prompt_tokens", event.at("token_usage_prompt")},
                                        {"completion_tokens", event.at("token_usage_completion")},
                                        {"total_tokens", event.at("token_usage_total")}}));
      // The checks below parse the body as a single JSON document, which an event stream is not.
      continue;
    }
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
    const auto body = json::parse(answer.body);
    EXPECT_EQ(body.at("model"), kSecureModel);
    // The counts the call was billed, which a connector shows its tool.
    const auto& event = stored->event.get();
    // Keeps the comparison of counts from passing with zeros on both sides.
    EXPECT_GT(event.at("token_usage_completion").get<std::int64_t>(), 0);
    EXPECT_EQ(body.at("usage"), json({{"prompt_tokens", event.at("token_usage_prompt")},
                                      {"completion_tokens", event.at("token_usage_completion")},
                                      {"total_tokens", event.at("token_usage_total")}}));
    EXPECT_EQ(body.at("secure_relay").at("format"), "keelwire-relay-openai-response-v1");
    // Ties the answer to the stored record, so a client can name the exact audit event its call
    // produced.
    EXPECT_EQ(body.at("secure_relay").at("audit_event_hash"), stored->event_hash);
    // The message content is itself sealed. Opening it takes the original request and the private
    // key made with it, which is why the whole bundle is kept and not just the request.
    const std::string content = body.at("choices").at(0).at("message").at("content");
    const auto text = protocol::decrypt_secure_response_content(
        bundle.request, bundle.response_private_key, content);
    EXPECT_TRUE(text.starts_with(testing::kFakeAnswerOpening)) << text;
    EXPECT_EQ(body.at("secure_relay").at("chunk_count"),
              protocol::decode_secure_response_content(content).encrypted_chunks.size());
  }
}

// Puts the envelope last, behind a plain system message, a message with an empty parts list and an
// image part. Each of these has to be passed over without an error, and the leading space before
// the envelope text has to be tolerated.
TEST_F(DistributionEntry, TakesTheEnvelopeFromAPartsListAndAfterPlainMessages) {
  const auto bundle = build();
  const json body{{"model", kSecureModel},
                  {"stream", false},
                  {"messages",
                   {{{"role", "system"}, {"content", "you are a gateway"}},
                    {{"role", "user"}, {"content", json::array()}},
                    {{"role", "user"},
                     {"content",
                      {{{"type", "image_url"}, {"image_url", "x"}},
                       {{"type", "text"},
                        {"text", " " + protocol::secure_envelope_content(bundle.request)}}}}}}}};
  const auto answer = post({bearer(channel_.key)}, body.dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
}

// A route for another model only: the channel has routes, so the asked
// model needs one, whatever the relay's own setting.
TEST_F(DistributionEntry, RequiresARouteForTheModelOnceTheChannelHasAny) {
  // The first route turns the channel from one without routes, which serves kSecureModel as the
  // other tests show, into one that refuses it.
  add_route(channel_.id, "secure-qwen-max");
  const auto refused = send_whole(build().request);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(detail_of(refused), "secure model route is not configured");
  add_route(channel_.id, std::string(kSecureModel));
  const auto served = send_whole(build().request);
  EXPECT_EQ(served.status, 200) << served.body;
}

// The first binding closes the channel to accounts that are not bound, even though it names
// someone else. The test's own account is served before it, refused after it and served again once
// bound itself.
TEST_F(DistributionEntry, ServesAnyAccountUntilTheChannelHasABinding) {
  EXPECT_EQ(send_whole(build().request).status, 200);
  app_.store().create_tenant("other-tenant", "other-token", "deepseek-v4-flash", 4096, 100000);
  app_.store().bind_channel_account(channel_.id, "other-tenant");
  const auto failures = source_failures();
  const auto refused = send_whole(build().request);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail_of(refused), "channel is not allowed for account");
  // This 403 counts as a failed authentication, unlike the 403 for a disabled channel, which
  // leaves the count alone.
  EXPECT_EQ(source_failures(), failures + 1);
  app_.store().bind_channel_account(channel_.id, tenant());
  EXPECT_EQ(send_whole(build().request).status, 200);
}

// Starts the app with open binding switched off, so a channel with no binding at all refuses
// accounts instead of serving them.
class ClosedChannelBinding : public testing::SealedChatTest {
 protected:
  ClosedChannelBinding()
      : SealedChatTest({.env = {{"RELAY_OPEN_CHANNEL_ACCOUNT_BINDING", "false"}}}) {}
};

TEST_F(ClosedChannelBinding, ServesOnlyBoundAccounts) {
  const auto channel = make_channel();
  // Seals a new request on each call, so the second send cannot fail as a replay of the first.
  const auto send = [&] {
    return app_.call(
        "POST", std::string(kChatPath),
        {{"Authorization", "Bearer " + channel.key}, {"Content-Type", "application/json"}},
        testing::openai_chat_body(build().request, kSecureModel, false));
  };
  const auto refused = send();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail_of(refused), "channel is not allowed for account");
  app_.store().bind_channel_account(channel.id, tenant());
  EXPECT_EQ(send().status, 200);
}

// Sends the same headers and body twice. The sealed request is then a repeat as well, but the
// expected detail shows that the signature's nonce is what gets refused, and that this counts as a
// failed authentication.
TEST_F(DistributionEntry, RefusesAReplayedChannelSignature) {
  const auto body = testing::openai_chat_body(build().request, kSecureModel, false);
  const auto headers = signed_headers(channel_, body);
  const auto first = post(headers, body);
  EXPECT_EQ(first.status, 200) << first.body;
  const auto failures = source_failures();
  const auto replay = post(headers, body);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(detail_of(replay), "channel signature nonce already used");
  EXPECT_EQ(source_failures(), failures + 1);
}

TEST_F(DistributionEntry, AcceptsAValidTessaronKeyForItsChannel) {
  const auto token = tessaron_key(channel_.id, app_.clock().unix_seconds() + 600);
  const auto bundle = build();
  const auto answer =
      post({bearer(token)}, testing::openai_chat_body(bundle.request, kSecureModel, false));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto stored = stored_event(bundle.request.request_id);
  ASSERT_TRUE(stored.has_value());
  // A 200 alone would not show which kind of key the call went through on; the audit record names
  // it.
  EXPECT_EQ(stored->event.get().at("upstream_key_custody_mode"), "tessaron_key");
}

TEST_F(DistributionEntry, ListsTheChannelsModelsUnderBothPaths) {
  // Uses EXPECT throughout because a fatal ASSERT needs a function that returns void, and this
  // lambda returns the ids in the order they were listed.
  const auto models_of = [](const platform::HttpAnswer& answer) {
    std::vector<std::string> out;
    const auto body = json::parse(answer.body);
    EXPECT_EQ(body.at("object"), "list");
    for (const auto& item : body.at("data")) {
      EXPECT_EQ(item.at("object"), "model");
      EXPECT_EQ(item.at("created"), 0);
      EXPECT_EQ(item.at("owned_by"), "tessaron-distribution");
      out.push_back(item.at("id"));
    }
    return out;
  };
  // Runs before any route is added: a channel without routes lists kSecureModel alone.
  for (const std::string path : {"/v1/models", "/v1/distribution/models"}) {
    SCOPED_TRACE(path);
    const auto answer = app_.call("GET", path, {bearer(channel_.key)});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(models_of(answer), std::vector<std::string>{std::string(kSecureModel)});
    EXPECT_TRUE(answer.headers.get("x-request-id").value_or("").starts_with("req_"));
  }
  add_route(channel_.id, "secure-qwen-max");
  add_route(channel_.id, std::string(kSecureModel));
  const auto routed = app_.call("GET", "/v1/models", {bearer(channel_.key)});
  ASSERT_EQ(routed.status, 200) << routed.body;
  const auto listed = models_of(routed);
  // Compares the order as well as the names. The size check after it keeps two equally empty lists
  // from passing.
  EXPECT_EQ(listed, distribution_channel_models(app_.runtime(), channel_.id));
  EXPECT_EQ(listed.size(), 2u);

  // A signed listing signs the empty body, whatever the GET carries.
  const auto headers = signed_headers(channel_, "");
  const auto signed_answer = app_.call("GET", "/v1/models", headers, "ignored body");
  EXPECT_EQ(signed_answer.status, 200) << signed_answer.body;

  const auto refused = app_.call("GET", "/v1/distribution/models", {bearer("not-a-key")});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(detail_of(refused), "invalid channel credential");
}

// An SDK's models.retrieve reads one model: the list's own object for each
// of the channel's models, under both paths and with the same proof of the
// channel; a model the channel does not serve is an OpenAI not-found.
TEST_F(DistributionEntry, RetrievesEachListedModelUnderBothPaths) {
  add_route(channel_.id, "secure-qwen-max");
  add_route(channel_.id, std::string(kSecureModel));
  // In the list's own key order, which the retrieved object keeps.
  const auto list =
      nlohmann::ordered_json::parse(app_.call("GET", "/v1/models", {bearer(channel_.key)}).body);
  // Fatal, because an empty list would let the loop over its items pass without checking one.
  ASSERT_EQ(list.at("data").size(), 2u);
  for (const std::string base : {"/v1/models/", "/v1/distribution/models/"}) {
    for (const auto& item : list.at("data")) {
      const std::string id = item.at("id");
      SCOPED_TRACE(base + id);
      const auto answer = app_.call("GET", base + id, {bearer(channel_.key)});
      ASSERT_EQ(answer.status, 200) << answer.body;
      // Compared as text, so key order and spacing must match the list's object too and not just
      // its values.
      EXPECT_EQ(answer.body, item.dump());
    }
    SCOPED_TRACE(base);
    // Signed anew for each base path, since a signature's nonce is accepted once and reusing the
    // headers would be refused as a replay.
    const auto signed_answer =
        app_.call("GET", base + std::string(kSecureModel), signed_headers(channel_, ""));
    EXPECT_EQ(signed_answer.status, 200) << signed_answer.body;

    const auto unknown = app_.call("GET", base + "secure-unrouted", {bearer(channel_.key)});
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    // The refusal carries both the relay's own detail member and an OpenAI-style error object, so
    // either kind of client finds its reason.
    const auto body = json::parse(unknown.body);
    EXPECT_EQ(body.at("detail"), "model not found");
    EXPECT_EQ(body.at("error").at("type"), "not_found_error");
    EXPECT_EQ(body.at("error").at("code"), "model_not_found");

    const auto refused = app_.call("GET", base + std::string(kSecureModel), {bearer("not-a-key")});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(detail_of(refused), base == "/v1/models/"
                                      ? kExpectedKeys
                                      : std::string_view("invalid channel credential"));
  }
}

}  // namespace
}  // namespace tessaron::relay::http::distribution_routes_test
