#pragma once

// The OpenAI chat form where it meets sealed calls, read the same way by
// the relay's cloud-user entry and by the connector: a client's chat body
// turned into the messages and numbers a sealed request carries, and a
// gateway's OpenAI answer turned back into the sealed chunks it passes on,
// with the texts its faults are answered with. Where the two programs read
// a value differently they do so on purpose (they were written against
// different callers), and the difference is a policy argument here rather
// than a second copy of the rule.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/chat_wire.hpp"
#include "protocol/secure_chat_models.hpp"

namespace tessaron::protocol {

// ---- A client's chat body -----------------------------------------------------

inline constexpr std::string_view kMessagesRequiredDetail = "messages are required";
inline constexpr std::string_view kMessagesEmptyDetail = "messages are empty";

inline constexpr std::string_view kOneChoiceDetail = "n must be 1: this endpoint gives one choice";
inline constexpr std::string_view kTextFormatDetail =
    "response_format must be {\"type\":\"text\"}: this endpoint gives plain text";
inline constexpr std::string_view kNoToolCallDetail =
    "tool_choice must be \"auto\" or \"none\": this endpoint does not call tools";
inline constexpr std::string_view kStopSequencesDetail =
    "stop must be a string or a list of at most 4 strings";
// OpenAI's code for a value its endpoint does not take.
inline constexpr std::string_view kUnsupportedValueCode = "unsupported_value";

// A chat body that cannot become a call. Every program answers it 400 with
// what() as the detail, in the one place where it maps its errors; a
// refusal of one member names it (`param`), as OpenAI's errors do.
class OpenAiRequestRefused : public std::runtime_error {
 public:
  explicit OpenAiRequestRefused(std::string_view detail,
                                std::optional<std::string_view> param = std::nullopt,
                                std::optional<std::string_view> code = std::nullopt);
  const std::optional<std::string>& param() const { return param_; }
  const std::optional<std::string>& code() const { return code_; }

 private:
  std::optional<std::string> param_;
  std::optional<std::string> code_;
};

// A text is itself; a list gives its text items and the `text` of its
// object parts that is text, joined by "\n", and nothing when it has none;
// any other value gives nothing.
std::optional<std::string> content_to_text(const nlohmann::json& content);

// "user", "system" and "assistant" (trimmed, any case) stay; every other
// text ("developer", "tool", "function" ...) is "user"; a role that is not
// text gives nothing, and its message is dropped.
std::optional<std::string> normalize_openai_role(const nlohmann::json& role);

// The messages of a chat body (`messages` null when the body has none):
// each object item with a role that normalises and content with non-empty
// text. OpenAiRequestRefused "messages are required" unless a non-empty
// list, "messages are empty" when every item is dropped.
std::vector<ChatMessage> normalize_openai_messages(const nlohmann::json* messages);

// How a program reads the numbers of a chat body.
enum class OpenAiNumberReading {
  // The relay's cloud-user entry converts what it can: booleans count as 0
  // and 1, a max_tokens fraction is cut toward zero, text must hold a
  // decimal integer (max_tokens; one beyond int64 does not read) or a
  // decimal number (temperature); infinities do not read.
  kLax,
  // The connector takes numbers as they are: booleans do not read,
  // max_tokens must be an integer, an integral float or whole-number text
  // (beyond int64 it saturates), temperature a number or numeric text as
  // C's strtod reads it (hexadecimal and "inf" included); infinities are
  // held at the bounds, NaN does not read.
  kStrict,
};

// A value that is absent or does not read gives `fallback` as it is; one
// that reads is held within minimum..maximum.
struct MaxTokensPolicy {
  OpenAiNumberReading reading;
  std::int64_t fallback;
  std::int64_t minimum;
  std::int64_t maximum;
};
struct TemperaturePolicy {
  OpenAiNumberReading reading;
  double fallback;
  double minimum;
  double maximum;
};

// `value` null when the body has no such member.
std::int64_t openai_max_tokens(const nlohmann::json* value, const MaxTokensPolicy& policy);
double openai_temperature(const nlohmann::json* value, const TemperaturePolicy& policy);

inline constexpr std::string_view kMaxTokensMember = "max_tokens";
inline constexpr std::string_view kMaxCompletionTokensMember = "max_completion_tokens";

// The answer's token limit of a chat body, read by `policy` from the member
// openai_answer_token_limit_member names.
std::int64_t openai_answer_token_limit(const nlohmann::json& body, const MaxTokensPolicy& policy);
// "max_completion_tokens" when the body gives it (not null): OpenAI's newer
// name, which supersedes `max_tokens`; else "max_tokens". A refusal of the
// limit names the member the caller gave.
std::string_view openai_answer_token_limit_member(const nlohmann::json& body);

// The body's `model` when it is a non-empty text, else none (the road
// picks its own).
std::optional<std::string> openai_named_model(const nlohmann::json& body);

// How a program reads a chat body's numbers.
struct OpenAiChatReading {
  MaxTokensPolicy max_tokens;
  TemperaturePolicy temperature;
};

// What a chat body asks of a call, read in one pass by the readers of this
// section.
struct OpenAiChatBody {
  std::optional<std::string> model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  // Applied to the opened text: the sealed call does not carry them.
  std::vector<std::string> stops;
  bool include_usage = false;
  std::int64_t max_tokens = 0;
  // The member the limit was read from, which a refusal of it names.
  std::string_view max_tokens_member = kMaxTokensMember;
  double temperature = 0;
};

// The body (an object) read as `reading` reads numbers: the messages,
// refused as normalize_openai_messages refuses them, then
// refuse_unanswerable_parameters, then the stop sequences; the rest never
// refuses. A refusal's detail is one of this section's constants and never
// repeats what the caller sent.
OpenAiChatBody read_openai_chat_body(const nlohmann::json& body, const OpenAiChatReading& reading);

// What a road that answers one plain text choice cannot honour, where its
// absence would change what a correct answer is: `n` other than 1, a
// `response_format` other than {"type":"text"}, a `tool_choice` that
// requires a tool. OpenAiRequestRefused naming the member. `tools` with
// tool_choice "auto", "none" or none at all pass: a text answer is a valid
// answer then.
void refuse_unanswerable_parameters(const nlohmann::json& body);

// The body's `stop`: none when absent or null, one text, or a list of at
// most 4 texts (empty ones dropped: they can match nothing).
// OpenAiRequestRefused naming `stop` otherwise.
std::vector<std::string> openai_stop_sequences(const nlohmann::json& body);

// `stream_options.include_usage` is true: the stream ends with a usage
// chunk.
bool openai_include_usage(const nlohmann::json& body);

// ---- Stop sequences ----------------------------------------------------------

// Ends an answer before the first of its stop sequences, fed piece by
// piece as a stream brings it. A piece gives back what can be sent now;
// text that could still be the start of a stop sequence is held until the
// next piece settles it, and once a sequence is found nothing more is
// given. With no sequences every piece comes back whole.
class StopSequenceCut {
 public:
  explicit StopSequenceCut(std::vector<std::string> stops);
  std::string feed(std::string_view piece);
  // What was held back, once the answer has ended without a stop sequence.
  std::string finish();
  bool stopped() const { return stopped_; }

 private:
  std::vector<std::string> stops_;
  std::string held_;
  bool stopped_ = false;
};

// A whole answer up to its first stop sequence.
std::string cut_at_stop(std::string_view text, const std::vector<std::string>& stops);

// ---- Token counts --------------------------------------------------------------

// The counts of an answer's or an event's `usage`: its prompt_tokens and
// completion_tokens as non-negative integers, total_tokens when it is one
// (else their sum). None without both: an answer that does not name them
// (older relays answer a bare total of 0) has no counts to pass on.
std::optional<TokenUsage> openai_usage_of(const nlohmann::json& answer);

// The counts an event-stream line carries (a relay's stop event does), or
// none.
std::optional<TokenUsage> stream_line_usage(std::string_view line);

// What one event-stream line says of the stream's end. A stream is whole
// once its sender ends it: with "[DONE]", or with an event whose first
// choice names its finish reason (a relay's stop event does); one that
// stops before was cut, however cleanly. An event with an `error` member
// (neither null nor false) is the sender's failure.
enum class StreamLineEnd { kNone, kEnd, kFailure };
StreamLineEnd stream_line_end(std::string_view line);

// ---- A gateway's sealed answer -------------------------------------------------

inline constexpr std::string_view kAnswerSchemaUnsupportedDetail =
    "distribution response schema is unsupported";
inline constexpr std::string_view kAnswerNotEncryptedDetail =
    "distribution response is not encrypted";
inline constexpr std::string_view kStreamChunkNotEncryptedDetail =
    "distribution stream chunk is not encrypted";
inline constexpr std::string_view kSealedPayloadMalformedDetail =
    "encrypted distribution payload is malformed";
inline constexpr std::string_view kSealedPayloadInvalidDetail =
    "encrypted distribution payload is invalid";
inline constexpr std::string_view kSealedChunksMissingDetail =
    "encrypted response chunks are missing";
inline constexpr std::string_view kResponseChunkInvalidDetail =
    "encrypted response chunk is invalid";
inline constexpr std::string_view kStreamChunkMalformedDetail =
    "encrypted stream chunk is malformed";
inline constexpr std::string_view kStreamChunkInvalidDetail = "encrypted stream chunk is invalid";

// How a program treats a gateway's sealed answer where the two differ.
enum class SealedAnswerReading {
  // The relay's forwarding roads: a stream line that is not a JSON object,
  // or whose delta content is not sealed, is stepped over; a sealed text
  // that does not decode to a chunk is an invalid payload, whole or
  // streamed.
  kLenient,
  // The connector: such a line ends the stream, and a chunk that is not
  // well formed is named as a stream's or a response's.
  kStrict,
};

// A sealed answer that does not read: what() is the text its reader
// answers it with.
class SealedAnswerError : public std::runtime_error {
 public:
  SealedAnswerError(SealedReadFault fault, SealedAnswerReading reading, bool streamed);
  SealedReadFault fault() const { return fault_; }

 private:
  SealedReadFault fault_;
};

// The chunks of a whole answer whose first choice holds a
// "secure-response-v1:" text, in list order; SealedAnswerError otherwise.
std::vector<EncryptedChunk> encrypted_response_from_openai_body(const nlohmann::json& body,
                                                                SealedAnswerReading reading);

// The chunk of one event-stream line whose first delta holds a
// "secure-chunk-v1:" text, or nothing for a line that carries none (see
// read_sealed_stream_line, and the lines the lenient reading steps over);
// SealedAnswerError for the rest.
std::optional<EncryptedChunk> secure_chunk_from_stream_line(std::string_view line,
                                                            SealedAnswerReading reading);

}  // namespace tessaron::protocol
