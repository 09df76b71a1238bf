/*
 * Table-driven checks of the two readers of sealed chat answers: one takes a single line of an
 * event stream, the other a whole JSON response body. Small builders wrap a payload in the JSON a
 * gateway would send, the reader under test takes it, and outcome flattens the result to a short
 * text. That lets a table row state its expectation as one string, whether it is chunks, a fault
 * or nothing. The expected payloads were encoded outside this code, so an error shared by an
 * encoder and a decoder cannot hide here. The tests share only constants and pure helpers, so
 * their order does not matter.
 */
#include "protocol/chat_wire.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using Fault = SealedReadFault;

// The payloads below are base64url (no padding) of the JSON in the comment
// beside each, encoded by hand with another tool, not by the code under test.

// {"envelope":{"ciphertext":"c","enc":"e","nonce":"n"},"format":"secure-chunk-v1",
//  "request_id":"r","seq":1}
constexpr const char* kChunkOne =
    "eyJlbnZlbG9wZSI6eyJjaXBoZXJ0ZXh0IjoiYyIsImVuYyI6ImUiLCJub25jZSI6Im4ifSwiZm9ybWF0Ijoic2VjdXJl"
    "LWNodW5rLXYxIiwicmVxdWVzdF9pZCI6InIiLCJzZXEiOjF9";
// {"seq":7,"envelope":{"enc":"E","nonce":"N","ciphertext":"C","extra":1}}
constexpr const char* kChunkSevenBare =
    "eyJzZXEiOjcsImVudmVsb3BlIjp7ImVuYyI6IkUiLCJub25jZSI6Ik4iLCJjaXBoZXJ0ZXh0IjoiQyIsImV4dHJhIjox"
    "fX0";

// What a read gave, as one comparable text: the chunks as seq:enc/nonce/
// ciphertext, or the fault's name.
std::string fault_name(Fault fault) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a new fault is added. Each text must stay distinct, because the tables tell faults apart
  // only by it.
  switch (fault) {
    case Fault::kNoContent:
      return "no content";
    case Fault::kNotSealed:
      return "not sealed";
    case Fault::kPayloadMalformed:
      return "payload malformed";
    case Fault::kPayloadNotObject:
      return "payload not an object";
    case Fault::kChunksMissing:
      return "chunks missing";
    case Fault::kChunkInvalid:
      return "chunk invalid";
    case Fault::kLineNotJson:
      return "line not JSON";
    case Fault::kLineNotObject:
      return "line not an object";
  }
  // Reached only for a value outside the listed faults. No table row expects "?", so such a fault
  // fails its case instead of passing unnoticed.
  return "?";
}

// The order is fixed here as enc, nonce, ciphertext, whatever order the JSON keys had. A swap of
// two fields while reading therefore shows up: seq 7 with enc "E", nonce "N" and ciphertext "C"
// must give "7:E/N/C".
std::string chunk_text(const EncryptedChunk& chunk) {
  return std::to_string(chunk.seq) + ":" + chunk.envelope.enc + "/" + chunk.envelope.nonce + "/" +
         chunk.envelope.ciphertext;
}

// A line read has three results: a fault, a chunk, or neither, which is "nothing". The fault is
// looked at first, and a chunk beside it is reported by a non-fatal check, so the fault's name
// still reaches the caller's comparison.
std::string outcome(const SealedRead<std::optional<EncryptedChunk>>& read) {
  if (read.fault) {
    EXPECT_FALSE(read.value.has_value()) << "a fault with a chunk";
    return fault_name(*read.fault);
  }
  return read.value ? chunk_text(*read.value) : "nothing";
}

// Unlike the single-chunk form this one has no "nothing": an empty list without a fault reads as
// "[]". The check on the fault path pins that a fault hands over no chunks, not even the good ones
// read before the bad one.
std::string outcome(const SealedRead<std::vector<EncryptedChunk>>& read) {
  if (read.fault) {
    EXPECT_TRUE(read.value.empty()) << "a fault with chunks";
    return fault_name(*read.fault);
  }
  std::string out = "[";
  // The text holds just "[" before the first chunk, so its size is 1 and no blank is added; from
  // the second chunk on it is longer. Two chunks give "[1:e1/n1/c1 2:e2/n2/c2]".
  for (const auto& chunk : read.value) out += (out.size() > 1 ? " " : "") + chunk_text(chunk);
  return out + "]";
}

// A gateway's stream event whose first delta holds `content` (JSON text).
std::string delta_line(const std::string& content) {
  // The content is pasted in as raw JSON, so a caller passes a text with its own quotes, and can
  // equally pass null, 0 or {} to try other types. The line starts with "data: ", six characters,
  // which is why the tables use substr(6) to get the event's JSON.
  return R"(data: {"id":"req","choices":[{"index":0,"delta":{"content":)" + content +
         R"(},"finish_reason":null}]})";
}
std::string chunk_line(const std::string& payload) {
  // The payload is not escaped, so it must hold no quote or backslash. Base64url letters and the
  // "***" of the malformed case meet that.
  return delta_line("\"secure-chunk-v1:" + payload + "\"");
}

// Pins the borders between an ordinary line with nothing to read, a line that yields a chunk and a
// line that is a fault. Absent, null or empty content counts as nothing, while content of another
// type, even 0, false or {}, is "not sealed".
TEST(SealedStreamLine, ReadsChunksAndNamesWhatStopsALine) {
  struct Case {
    const char* name;
    std::string line;
    // An empty optional has two meanings, settled by the read column: no data at all when the read
    // is "nothing", otherwise data that must be there but is not spelled out. A row with data that
    // reads as "nothing", such as the role event, must therefore give its data here.
    std::optional<std::string> data;  // stream_line_data
    std::string read;
  };
  const std::string one = chunk_line(kChunkOne);
  // The rows also fix how a line is trimmed. one.substr(5) drops "data:" but keeps the blank after
  // it, and a "\r" is added at the end; the expected data is one.substr(6), so both the leading
  // blank and the trailing CR have to go.
  const Case cases[] = {
      // Lines without data.
      {"blank line", " \t\r", std::nullopt, "nothing"},
      {"comment", ": keep-alive", std::nullopt, "nothing"},
      {"empty data line", "data:   ", std::nullopt, "nothing"},
      {"done marker", "data: [DONE]", std::nullopt, "nothing"},
      {"done marker without the field name", "  [DONE]\r", std::nullopt, "nothing"},
      // Well-formed chunks.
      {"a sealed chunk", one, one.substr(6), "1:e/n/c"},
      {"without the field name, CR LF ended", one.substr(5) + "\r", one.substr(6), "1:e/n/c"},
      {"format and request id are not read, extra envelope keys are left",
       chunk_line(kChunkSevenBare), chunk_line(kChunkSevenBare).substr(6), "7:E/N/C"},
      // Events that carry no sealed content.
      {"role event", R"(data: {"choices":[{"delta":{"role":"assistant"}}]})",
       R"({"choices":[{"delta":{"role":"assistant"}}]})", "nothing"},
      {"stop event", R"(data:{"choices":[{"delta":{},"finish_reason":"stop"}]})",
       R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "nothing"},
      {"no choices", R"(data: {"id":"x"})", R"({"id":"x"})", "nothing"},
      {"empty choices", R"(data: {"choices":[]})", R"({"choices":[]})", "nothing"},
      {"choices not a list", R"(data: {"choices":{"delta":{}}})", R"({"choices":{"delta":{}}})",
       "nothing"},
      {"first choice not an object", R"(data: {"choices":["x"]})", R"({"choices":["x"]})",
       "nothing"},
      {"delta not an object", R"(data: {"choices":[{"delta":"x"}]})",
       R"({"choices":[{"delta":"x"}]})", "nothing"},
      {"null content", delta_line("null"), delta_line("null").substr(6), "nothing"},
      {"empty content", delta_line(R"("")"), delta_line(R"("")").substr(6), "nothing"},
      // Lines that are not events.
      {"malformed JSON", "data: {\"choices\":", R"({"choices":)", "line not JSON"},
      {"a JSON list", "data: [1,2]", "[1,2]", "line not an object"},
      {"a JSON text", R"(data: "secure-chunk-v1:x")", R"("secure-chunk-v1:x")",
       "line not an object"},
      // Contents that are not sealed chunks.
      {"plain text", delta_line(R"("hello")"), delta_line(R"("hello")").substr(6), "not sealed"},
      {"a number", delta_line("0"), delta_line("0").substr(6), "not sealed"},
      {"false", delta_line("false"), delta_line("false").substr(6), "not sealed"},
      {"an empty object", delta_line("{}"), delta_line("{}").substr(6), "not sealed"},
      {"a whole-answer text", delta_line(R"("secure-response-v1:e30")"),
       delta_line(R"("secure-response-v1:e30")").substr(6), "not sealed"},
      {"prefix after a blank", delta_line(R"(" secure-chunk-v1:e30")"),
       delta_line(R"(" secure-chunk-v1:e30")").substr(6), "not sealed"},
      // Payloads that do not decode.
      {"not base64url", chunk_line("***"), chunk_line("***").substr(6), "payload malformed"},
      {"not UTF-8 (FF FE)", chunk_line("__4"), chunk_line("__4").substr(6), "payload malformed"},
      {"cut JSON ({\"seq\":)", chunk_line("eyJzZXEiOg"), chunk_line("eyJzZXEiOg").substr(6),
       "payload malformed"},
      {"a list ([1])", chunk_line("WzFd"), chunk_line("WzFd").substr(6), "payload not an object"},
      {"a text (\"x\")", chunk_line("Ingi"), chunk_line("Ingi").substr(6), "payload not an object"},
      // Chunks with missing fields or wrong types.
      {"no envelope", chunk_line("eyJzZXEiOjF9"), chunk_line("eyJzZXEiOjF9").substr(6),
       "chunk invalid"},
      {"no seq",
       chunk_line("eyJlbnZlbG9wZSI6eyJjaXBoZXJ0ZXh0IjoiYyIsImVuYyI6ImUiLCJub25jZSI6Im4ifX0"),
       std::nullopt, "chunk invalid"},
      {"seq a text",
       chunk_line(
           "eyJzZXEiOiIxIiwiZW52ZWxvcGUiOnsiY2lwaGVydGV4dCI6ImMiLCJlbmMiOiJlIiwibm9uY2UiOiJuIn19"),
       std::nullopt, "chunk invalid"},
      {"seq a boolean",
       chunk_line("eyJzZXEiOnRydWUsImVudmVsb3BlIjp7ImNpcGhlcnRleHQiOiJjIiwiZW5jIjoiZSIsIm5vbmNlIjoi"
                  "biJ9fQ"),
       std::nullopt, "chunk invalid"},
      {"seq a fraction",
       chunk_line(
           "eyJzZXEiOjEuNSwiZW52ZWxvcGUiOnsiY2lwaGVydGV4dCI6ImMiLCJlbmMiOiJlIiwibm9uY2UiOiJuIn19"),
       std::nullopt, "chunk invalid"},
      {"seq past int64",
       chunk_line(
           "eyJzZXEiOjkyMjMzNzIwMzY4NTQ3NzU4MDgsImVudmVsb3BlIjp7ImNpcGhlcnRleHQiOiJjIiwiZW5jIjoi"
           "ZSIsIm5vbmNlIjoibiJ9fQ"),
       std::nullopt, "chunk invalid"},
      {"envelope without ciphertext",
       chunk_line("eyJzZXEiOjEsImVudmVsb3BlIjp7ImVuYyI6ImUiLCJub25jZSI6Im4ifX0"), std::nullopt,
       "chunk invalid"},
      {"envelope enc a number",
       chunk_line(
           "eyJzZXEiOjEsImVudmVsb3BlIjp7ImVuYyI6MSwibm9uY2UiOiJuIiwiY2lwaGVydGV4dCI6ImMifX0"),
       std::nullopt, "chunk invalid"},
      {"envelope a text", chunk_line("eyJzZXEiOjEsImVudmVsb3BlIjoiZSJ9"), std::nullopt,
       "chunk invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is checked apart from the chunk, so a failure shows whether the line was split
    // wrongly or its JSON was read wrongly.
    const auto data = stream_line_data(c.line);
    if (c.data) {
      EXPECT_EQ(data, std::optional<std::string_view>(*c.data));
    } else {
      // Without an expected text only presence is compared. A blank line reads as "nothing", so no
      // data may come back; the "no seq" row reads as "chunk invalid", so data must.
      EXPECT_EQ(data.has_value(), c.read != "nothing");
    }
    // The reader gets the whole line, not the data found above, so it has to do its own stripping
    // of the field name and blanks.
    EXPECT_EQ(outcome(read_sealed_stream_line(c.line)), c.read);
  }
}

// The whole-body reader is stricter than the stream reader about absence. A body without choices
// or message is the fault "no content", and null content is "not sealed", where a stream event of
// either kind is simply "nothing".
TEST(SealedAnswerBody, ReadsTheChunksOfTheFirstChoice) {
  // The nested braces matter: nlohmann::json makes an object of a brace list whose elements are
  // all pairs starting with a text, and an array of other lists. The extra pair of braces after
  // "choices" thus gives an array with one object in it.
  const auto answer = [](const json& content) {
    return json{
        {"id", "req"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  };
  const auto sealed = [&](const std::string& payload) {
    return answer("secure-response-v1:" + payload);
  };
  struct Case {
    const char* name;
    json body;
    std::string read;
  };
  // Chunks come back in list order, not sorted by seq: the row listing seq 2 before seq 1 expects
  // "[2:… 1:…]". An empty chunk list is a valid answer, "[]", but an absent list or an object in
  // its place is "chunks missing". The last row has a good chunk before a bad one and still
  // expects only the fault.
  const Case cases[] = {
      // {"audit_event_hash":"h","encrypted_chunks":[{…"c1","e1","n1"…,"seq":1},
      //  {…"c2","e2","n2"…,"seq":2}],"format":"secure-response-v1","request_id":"r"}
      {"two chunks",
       sealed("eyJhdWRpdF9ldmVudF9oYXNoIjoiaCIsImVuY3J5cHRlZF9jaHVua3MiOlt7ImVudmVsb3BlIjp7ImNpcGhl"
              "cnRl"
              "eHQiOiJjMSIsImVuYyI6ImUxIiwibm9uY2UiOiJuMSJ9LCJzZXEiOjF9LHsiZW52ZWxvcGUiOnsiY2lwaGVy"
              "dGV4"
              "dCI6ImMyIiwiZW5jIjoiZTIiLCJub25jZSI6Im4yIn0sInNlcSI6Mn1dLCJmb3JtYXQiOiJzZWN1cmUtcmVz"
              "cG9u"
              "c2UtdjEiLCJyZXF1ZXN0X2lkIjoiciJ9"),
       "[1:e1/n1/c1 2:e2/n2/c2]"},
      // {"encrypted_chunks":[{"seq":2,…},{"seq":1,…}]}: no format or request id.
      {"list order kept, format not read",
       sealed("eyJlbmNyeXB0ZWRfY2h1bmtzIjpbeyJzZXEiOjIsImVudmVsb3BlIjp7ImVuYyI6ImUyIiwibm9uY2UiOiJu"
              "MiIs"
              "ImNpcGhlcnRleHQiOiJjMiJ9fSx7InNlcSI6MSwiZW52ZWxvcGUiOnsiZW5jIjoiZTEiLCJub25jZSI6Im4x"
              "Iiwi"
              "Y2lwaGVydGV4dCI6ImMxIn19XX0"),
       "[2:e2/n2/c2 1:e1/n1/c1]"},
      {"an empty list ({\"encrypted_chunks\":[]})", sealed("eyJlbmNyeXB0ZWRfY2h1bmtzIjpbXX0"),
       "[]"},
      // No content to read.
      {"not an object", json::array({1}), "no content"},
      {"no choices", json{{"id", "req"}}, "no content"},
      {"empty choices", json{{"choices", json::array()}}, "no content"},
      {"first choice not an object", json{{"choices", {"x"}}}, "no content"},
      {"no message", json{{"choices", {{{"delta", {{"content", "x"}}}}}}}, "no content"},
      {"message not an object", json{{"choices", {{{"message", "x"}}}}}, "no content"},
      {"message without content", json{{"choices", {{{"message", {{"role", "assistant"}}}}}}},
       "no content"},
      // Contents that are not a sealed answer.
      {"null content", answer(nullptr), "not sealed"},
      {"plain text", answer("hello"), "not sealed"},
      {"a number", answer(7), "not sealed"},
      {"a stream chunk text", answer(std::string("secure-chunk-v1:") + kChunkOne), "not sealed"},
      // Payloads that do not decode.
      {"not base64url", sealed("***"), "payload malformed"},
      {"not UTF-8", sealed("__4"), "payload malformed"},
      {"cut JSON", sealed("eyJzZXEiOg"), "payload malformed"},
      {"a list", sealed("WzFd"), "payload not an object"},
      // {"format":"secure-response-v1"}, {"encrypted_chunks":{}}
      {"no chunk list", sealed("eyJmb3JtYXQiOiJzZWN1cmUtcmVzcG9uc2UtdjEifQ"), "chunks missing"},
      {"chunks not a list", sealed("eyJlbmNyeXB0ZWRfY2h1bmtzIjp7fX0"), "chunks missing"},
      // {"encrypted_chunks":[7]}, then [{…good…},{"seq":2}]
      {"a chunk that is a number", sealed("eyJlbmNyeXB0ZWRfY2h1bmtzIjpbN119"), "chunk invalid"},
      {"a second chunk without envelope",
       sealed("eyJlbmNyeXB0ZWRfY2h1bmtzIjpbeyJzZXEiOjEsImVudmVsb3BlIjp7ImVuYyI6ImUiLCJub25jZSI6Im4i"
              "LCJj"
              "aXBoZXJ0ZXh0IjoiYyJ9fSx7InNlcSI6Mn1dfQ"),
       "chunk invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check is non-fatal, so one failing row does not stop the later ones, and the trace above
    // names the row.
    EXPECT_EQ(outcome(read_sealed_answer_body(c.body)), c.read);
  }
}

}  // namespace
}  // namespace tessaron::protocol
