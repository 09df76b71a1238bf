/*
 * Exercises the checks that decide whether a channel credential, a static key or an HMAC
 * signature, is accepted for an account. The first two tests pin pure functions: the signed text,
 * the key box's associated data and the timestamp parser. The others build attempts through a
 * fixture, which seeds a store with channels that fail at different points, and hand them to the
 * service. Store, clock, settings and a nonce counter are shared within one test, so an accepted
 * nonce or a raised counter is seen by later calls in that test. The parameterised suite repeats
 * the replay tests on the store backends.
 */
#include "relay/services/chat/channel_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "protocol/encoding.hpp"
#include "protocol/mac.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/chat_fixture.hpp"
#include "relay/store/errors.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kBody = R"({"model":"deepseek-v4-flash"})";
constexpr std::string_view kNoBoxChannel = "chn_nobox";
constexpr std::string_view kForeignBoxChannel = "chn_foreign";
constexpr std::string_view kDisabledChannel = "chn_off";
constexpr std::string_view kOtherAccount = "acct_other";

// Reinterprets the characters in place, so the text must outlive the returned view.
protocol::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both expected texts are literals rather than values rebuilt by the code under test, so a change
// in member order, number form or spacing shows up here. The timestamp is signed as a bare JSON
// number.
TEST(ChannelSignature, MatchesAnIndependentHmacOfTheHandWrittenDocument) {
  // openssl dgst -sha256 -hmac 'sch_chat-channel-key' over
  // {"alg":"hmac-sha256-v1","body_sha256":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU",
  //  "channel_id":"chn_chat","nonce":"nonce-a","timestamp":1767225600}
  EXPECT_EQ(channel_signature("sch_chat-channel-key", "chn_chat", 1767225600, "nonce-a",
                              "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"),
            "4db6aa1f4374515e2912801964e6a4d48e5aff964baa43cb883c98909078763c");
  // The same associated data is passed when the fixture seals a key box, so the text must stay
  // stable for sealed boxes to open, and the id in it ties a box to one channel.
  const auto aad = channel_key_aad("chn_chat");
  EXPECT_EQ(std::string(aad.begin(), aad.end()),
            R"({"channel_id":"chn_chat","purpose":"channel-key","version":1})");
}

// Blanks around the value are dropped and one sign is allowed, but the rest must be digits to the
// end. A refused value comes back as nullopt, the same as a missing header.
TEST(ParseChannelTimestamp, AcceptsOnlyASignedRunOfDigits) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::int64_t> want;
  };
  // The magnitude 9223372036854775808 is 2^63, which fits a signed 64-bit integer only with the
  // minus sign. The same digits are therefore accepted as INT64_MIN and refused when positive.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1767225600", 1767225600},
      {"  1767225600\t", 1767225600},
      {"+42", 42},
      {"-42", -42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"\"1767225600\"", std::nullopt},
      {"17672256.5", std::nullopt},
      {"1e9", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12 34", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? std::string(*c.header) : "absent");
    EXPECT_EQ(parse_channel_timestamp(c.header), c.want);
  }
}

// Adds three channels to ChatFixture's own and builds attempts against them. All three are bound
// to kChatAccount, so a refusal there comes from the key, the box or the status, not from a
// missing binding.
class ChannelAuthFixture : public ChatFixture {
 public:
  explicit ChannelAuthFixture(store::Backend backend = store::Backend::tables)
      : ChatFixture(backend) {
    // The two nullopts after the key leave the channel without a sealed copy of it. A signature
    // check needs the key itself, so even a correct signature is refused here.
    store().create_channel(kNoBoxChannel, "sch_nobox-key", std::nullopt, std::nullopt,
                           std::nullopt);
    // This box carries the right associated data but is sealed under a key other than the
    // fixture's key(), so opening it fails because of the key alone.
    const auto other = protocol::derive_secretbox_key(protocol::Bytes(32, 0x99));
    const auto foreign =
        protocol::encrypt_secretbox(other, "sch_foreign-key", channel_key_aad(kForeignBoxChannel));
    store().create_channel(kForeignBoxChannel, "sch_foreign-key", foreign.ciphertext, foreign.nonce,
                           std::nullopt);
    // Sealed properly under key(), so the status is all that sets this channel apart.
    const auto box =
        protocol::encrypt_secretbox(key(), "sch_off-key", channel_key_aad(kDisabledChannel));
    store().create_channel(kDisabledChannel, "sch_off-key", box.ciphertext, box.nonce, std::nullopt,
                           "disabled");
    for (auto id : {kNoBoxChannel, kForeignBoxChannel, kDisabledChannel}) {
      store().bind_channel_account(id, kChatAccount);
    }
    // This account exists but is given no binding to kChatChannel, which the last case of the
    // table relies on.
    store().bootstrap_tenant(kOtherAccount, "sat_other", kChatModel);
  }

  // Without a nonce given, each attempt gets a nonce of its own.
  ChannelAuthAttempt signed_attempt(std::int64_t skew = 0, std::string nonce = "",
                                    std::string_view channel = kChatChannel,
                                    std::string_view channel_key = kChatChannelKey) {
    // An empty nonce means "generate one", so a test that needs a signed attempt with an empty
    // nonce has to clear the field afterwards.
    if (nonce.empty()) nonce = "nonce-" + std::to_string(++nonces_);
    ChannelAuthAttempt a;
    a.channel_id = std::string(channel);
    a.body = std::string(kBody);
    // Hash, nonce and timestamp must be filled in before the signature, which is computed from the
    // stored values. Changing the body later leaves hash and signature as they were, and that
    // mismatch is what one table case tests.
    a.body_sha256 = protocol::sha256_b64url(bytes_of(a.body));
    a.nonce = std::move(nonce);
    a.timestamp = clock().unix_seconds() + skew;
    a.signature = channel_signature(channel_key, channel, *a.timestamp, *a.nonce, *a.body_sha256);
    return a;
  }
  // Leaves signature, nonce, timestamp and body hash unset, so only the static path can accept it.
  ChannelAuthAttempt static_attempt(std::string_view key = kChatChannelKey,
                                    std::string_view channel = kChatChannel) {
    ChannelAuthAttempt a;
    a.channel_id = std::string(channel);
    a.channel_key = std::string(key);
    a.body = std::string(kBody);
    return a;
  }
  // Dereferences the lookup without a check, so the channel must exist.
  std::int64_t request_count(std::string_view channel = kChatChannel) {
    return store().get_channel(channel)->request_count;
  }

 private:
  int nonces_ = 0;
};

// What a call answered: the channel id, "absent", an error kind's name, or
// "internal" for the relay's own failure.
std::string outcome(const std::function<std::optional<std::string>()>& call) {
  try {
    const auto id = call();
    return id ? *id : "absent";
  } catch (const BusinessError& e) {
    // Kinds of error are compared by name, so one table can hold both accepted ids and refusals.
    // An exception of another type is not caught and fails the test.
    return std::string(e.type_name());
  } catch (const store::InternalError&) {
    return "internal";
  }
}

// Uses the fixture's default backend. GoogleTest builds a new object for each test, so seeded
// channels and the nonce counter start afresh.
class ChannelAuthTest : public ::testing::Test, public ChannelAuthFixture {};

TEST_F(ChannelAuthTest, DecidesEachAttemptByTheCheckOrder) {
  // The optional members are given by position. A row ending in "false, true, true" therefore
  // means not required, fallback allowed, signatures required.
  struct Case {
    const char* name;
    // A callable rather than a ready attempt, so that it is built inside the loop and a row that
    // signs gets a nonce no earlier row has spent.
    std::function<ChannelAuthAttempt()> attempt;
    std::string want;
    bool required = false;
    bool fallback = true;
    bool require_signature = false;
    std::string_view account = kChatAccount;
  };
  const auto with = [](ChannelAuthAttempt a, const std::function<void(ChannelAuthAttempt&)>& f) {
    f(a);
    return a;
  };
  const auto wrong_signature_right_key = [&] {
    return with(signed_attempt(), [](auto& a) {
      a.signature = std::string(64, '0');
      a.channel_key = std::string(kChatChannelKey);
    });
  };
  // The 300 second window includes both ends: a skew of 300 or -300 passes, 301 or -301 does not.
  // Fallback to the static key rescues a wrong signature only when it is allowed and signatures
  // are not required.
  const Case cases[] = {
      {"no headers, direct call", [] { return ChannelAuthAttempt{}; }, "absent"},
      {"no headers, credential required", [] { return ChannelAuthAttempt{}; },
       "InvalidChannelCredential", true},
      {"timestamp, nonce and body hash alone are no credential",
       [&] {
         return with(signed_attempt(), [](auto& a) {
           a.channel_id.reset();
           a.signature.reset();
         });
       },
       "absent"},
      {"key without id",
       [&] { return with(static_attempt(), [](auto& a) { a.channel_id.reset(); }); },
       "InvalidChannelCredential"},
      {"static key alone", [&] { return static_attempt(); }, "chn_chat"},
      {"static key alone, signatures required", [&] { return static_attempt(); },
       "InvalidChannelCredential", false, true, true},
      {"wrong static key", [&] { return static_attempt("sch_wrong"); }, "InvalidChannelCredential"},
      {"unknown channel, static", [&] { return static_attempt(kChatChannelKey, "chn_unknown"); },
       "InvalidChannelCredential"},
      {"signed", [&] { return signed_attempt(); }, "chn_chat"},
      {"signed, signatures required", [&] { return signed_attempt(); }, "chn_chat", false, true,
       true},
      {"signed 300 s ahead", [&] { return signed_attempt(300); }, "chn_chat"},
      {"signed 300 s behind", [&] { return signed_attempt(-300); }, "chn_chat"},
      {"signed 301 s ahead", [&] { return signed_attempt(301); }, "InvalidChannelCredential"},
      {"signed 301 s behind", [&] { return signed_attempt(-301); }, "InvalidChannelCredential"},
      {"wrong signature, right key, fallback", wrong_signature_right_key, "chn_chat"},
      {"wrong signature, right key, no fallback", wrong_signature_right_key,
       "InvalidChannelCredential", false, false},
      {"wrong signature, right key, signatures required", wrong_signature_right_key,
       "InvalidChannelCredential", false, true, true},
      {"signature without nonce",
       [&] { return with(signed_attempt(), [](auto& a) { a.nonce = ""; }); },
       "InvalidChannelCredential"},
      {"signature without timestamp",
       [&] { return with(signed_attempt(), [](auto& a) { a.timestamp.reset(); }); },
       "InvalidChannelCredential"},
      {"body changed after signing",
       [&] { return with(signed_attempt(), [](auto& a) { a.body += " "; }); },
       "InvalidChannelCredential"},
      {"signature over a string timestamp",
       [&] {
         // Starts from a valid attempt and signs the same document again with the timestamp in
         // quotes. The key is right and the text differs only in the quotes, so the refusal shows
         // that the number form is part of what is signed.
         auto a = signed_attempt();
         const std::string doc = R"({"alg":"hmac-sha256-v1","body_sha256":")" + *a.body_sha256 +
                                 R"(","channel_id":"chn_chat","nonce":")" + *a.nonce +
                                 R"(","timestamp":")" + std::to_string(*a.timestamp) + R"("})";
         a.signature =
             protocol::hex_encode(protocol::hmac_sha256(bytes_of(kChatChannelKey), bytes_of(doc)));
         return a;
       },
       "InvalidChannelCredential"},
      {"signed channel without key box",
       [&] { return signed_attempt(0, "", kNoBoxChannel, "sch_nobox-key"); },
       "InvalidChannelCredential"},
      {"foreign key box is the relay's failure",
       [&] { return signed_attempt(0, "", kForeignBoxChannel, "sch_foreign-key"); }, "internal"},
      {"disabled channel", [&] { return static_attempt("sch_off-key", kDisabledChannel); },
       "ChannelDisabled"},
      {"channel not bound to the account", [&] { return static_attempt(); },
       "ChannelAccountNotAllowed", false, true, false, kOtherAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, so one row's setting does not carry over to the next.
    settings().require_channel_signature = c.require_signature;
    const auto attempt = c.attempt();
    EXPECT_EQ(outcome([&] {
                return service().authenticate_channel(attempt, c.account, c.required, c.fallback);
              }),
              c.want);
  }
}

TEST_F(ChannelAuthTest, HexBodyHashFailsBeforeTheChannelIsRead) {
  // The channel's key box would not open: reaching the store and the box
  // would answer the relay's internal failure, not the caller's.
  auto a = signed_attempt(0, "", kForeignBoxChannel, "sch_foreign-key");
  // The signature still covers the base64url form. The hex form names the same digest but has 64
  // characters instead of 43.
  a.body_sha256 = protocol::sha256_hex(bytes_of(a.body));
  EXPECT_EQ(outcome([&] { return service().authenticate_channel(a, kChatAccount, false); }),
            "InvalidChannelCredential");
  EXPECT_EQ(request_count(kForeignBoxChannel), 0);
}

// One static and one signed use bring the count to 2, and the refused key must leave it there.
TEST_F(ChannelAuthTest, CountsEachAcceptedUseOnce) {
  EXPECT_EQ(request_count(), 0);
  EXPECT_EQ(service().authenticate_channel(static_attempt(), kChatAccount, false), "chn_chat");
  EXPECT_EQ(service().authenticate_channel(signed_attempt(), kChatAccount, false), "chn_chat");
  EXPECT_EQ(request_count(), 2);
  EXPECT_EQ(store().get_channel(kChatChannel)->last_used_at, clock().unix_seconds());
  EXPECT_THROW(service().authenticate_channel(static_attempt("sch_wrong"), kChatAccount, false),
               InvalidChannelCredential);
  EXPECT_EQ(request_count(), 2);
}

TEST_F(ChannelAuthTest, FailedHmacSpendsNoNonce) {
  auto bad = signed_attempt();
  bad.signature = std::string(64, 'f');
  EXPECT_THROW(service().authenticate_signed_channel(bad), InvalidChannelCredential);
  EXPECT_EQ(service().authenticate_signed_channel(signed_attempt()).channel_id, "chn_chat");
}

// A missing key throws, while a wrong key gives an empty result, so a caller has to handle both.
TEST_F(ChannelAuthTest, StaticCheckNeedsAKey) {
  EXPECT_THROW(service().authenticate_static_channel(ChannelAuthAttempt{.channel_id = "chn_chat"}),
               InvalidChannelCredential);
  EXPECT_FALSE(service().authenticate_static_channel(static_attempt("sch_wrong")));
  EXPECT_EQ(service().authenticate_static_channel(static_attempt())->channel_id, "chn_chat");
}

class ChannelAuthRaceTest : public ::testing::TestWithParam<store::Backend>,
                            public ChannelAuthFixture {
 public:
  // GetParam() can be used here because GoogleTest sets the parameter before it constructs the
  // test object.
  ChannelAuthRaceTest() : ChannelAuthFixture(GetParam()) {}
};

// The attempt carries the correct static key and the second call allows fallback, so a replay
// treated like a plain bad signature would be accepted. The count of 1 confirms the second call
// was not recorded.
TEST_P(ChannelAuthRaceTest, ReplayNeverFallsBackToTheStaticKey) {
  auto a = signed_attempt();
  a.channel_key = std::string(kChatChannelKey);
  EXPECT_EQ(service().authenticate_channel(a, kChatAccount, false), "chn_chat");
  EXPECT_THROW(service().authenticate_channel(a, kChatAccount, false, true),
               ChannelSignatureReplay);
  EXPECT_EQ(request_count(), 1);
}

// Signed at T+300 and sent again at T+301, the request is only one second old and still inside the
// window. A nonce remembered for just 300 seconds after receipt would be gone by then and the
// replay would pass.
TEST_P(ChannelAuthRaceTest, NonceOutlivesARequestSignedAheadOfTheClock) {
  const auto a = signed_attempt(300);
  EXPECT_EQ(service().authenticate_channel(a, kChatAccount, false), "chn_chat");
  clock().advance_seconds(301);
  EXPECT_THROW(service().authenticate_channel(a, kChatAccount, false), ChannelSignatureReplay);
}

TEST_P(ChannelAuthRaceTest, OneOfEightIdenticalSignedRequestsPasses) {
  const auto a = signed_attempt();
  // Atomic because the callback may run on several threads at once.
  std::atomic<int> replays{0};
  const int passed = store::count_successes(8, 1, [&](int) {
    try {
      return service().authenticate_channel(a, kChatAccount, false).has_value();
    } catch (const ChannelSignatureReplay&) {
      ++replays;
      return false;
    }
  });
  // One pass and seven replays account for all eight calls, so none failed for another reason.
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(replays.load(), 7);
  EXPECT_EQ(request_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChannelAuthRaceTest, store::both_backends(),
                         store::backend_name);

}  // namespace
}  // namespace tessaron::relay::services
