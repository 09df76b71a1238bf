/*
 * Builds HTTP answers and decides which handler, static file or error produces them.
 * Router::handle first matches the request against mounts and routes, which fills in its template,
 * parameters and options, and then runs the chosen step inside the middleware chain. Handlers
 * return a Response or throw; the innermost layer of that chain turns exceptions into error
 * answers and checks that headers can be written. Responses carry either a complete body or a
 * producer or start callback for streaming. Matches point into the router's route and mount lists,
 * so registration has to be finished before requests are handled.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/log.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns views into `text`, which must outlive them. There is at least one item, even for empty
// text, and empty items are kept: "a//b" cut at '/' gives "a", "" and "b". Route matching relies
// on this, so "/a" and "/a/" have different segment counts.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string detail_text_json(std::string_view detail) {
  return protocol::compact_json_text(nlohmann::ordered_json(std::string(detail)));
}

// `detail_json` is inserted as it stands, so it must already be serialized JSON; plain text goes
// through detail_text_json first.
std::string error_body(std::string_view detail_json) {
  std::string body = "{\"detail\":";
  body += detail_json;
  body += '}';
  return body;
}

}  // namespace

// ---- Request ----------------------------------------------------------------

Request::Request(RequestInit init) : init_(std::move(init)) {
  // The path is kept undecoded, because an escaped slash must not be mistaken for a separator when
  // the router cuts the path into segments.
  std::string_view target = init_.target;
  auto q = target.find('?');
  path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    // The query is cut at & and = before decoding, so an escaped %26 or %3D stays part of its name
    // or value. Only the first = separates: a=b=c gives the name a and the value b=c, and an item
    // without = gets an empty value.
    for (auto item : split(target.substr(q + 1), '&')) {
      if (item.empty()) continue;
      auto eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      query_.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
  }
}

// When a name is repeated, the first value wins; query_items() has to be read for the others.
std::optional<std::string> Request::query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return init_.headers.get(name);
}

std::string_view Request::host() const { return init_.headers.get("Host").value_or(""); }

// Looks through every Cookie header and returns the first cookie of that name. Only the first =
// separates name from value, so a value may contain = itself; parts without one are skipped.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto line : init_.headers.get_all("Cookie")) {
    for (auto part : split(line, ';')) {
      part = trim(part);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

// Names are those of the matched template without braces or converter. The reference points into
// the request's parameters, which are cleared when the request is routed again.
const std::string& Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  throw std::out_of_range("no path parameter of that name");
}

// ---- StreamWriter -----------------------------------------------------------

void StreamWriter::write_line(std::string_view line) {
  // The line and its end are joined first so that they go out in one write.
  std::string piece;
  piece.reserve(line.size() + 1);
  piece.append(line);
  piece.push_back('\n');
  write(piece);
}

void StreamWriter::write_event(std::string_view data) {
  std::string piece;
  // The 8 extra bytes are "data: " (6), the line end and the blank line's end, which is exact for
  // data of one line; more lines make the string grow.
  piece.reserve(data.size() + 8);
  // A line break inside the data would end the field early; each line of the
  // payload becomes its own data field, which readers join again.
  for (auto line : split(data, '\n')) {
    piece.append("data: ");
    piece.append(line);
    piece.push_back('\n');
  }
  // The empty line ends the event; until it arrives a reader holds the data back. "a\nb" is sent
  // as two data fields followed by this line.
  piece.push_back('\n');
  write(piece);
}

// ---- Response ---------------------------------------------------------------

Response Response::json(const nlohmann::ordered_json& value, int status) {
  return json_text(protocol::compact_json_text(value), status);
}

Response Response::json(const nlohmann::json& value, int status) {
  return json_text(protocol::compact_json_text(value), status);
}

Response Response::json_text(std::string json, int status) {
  return bytes(std::move(json), std::string(kJsonMediaType), status);
}

Response Response::record_text(const protocol::RecordDescriptor& descriptor, const void* record,
                               int status) {
  return json_text(protocol::record_detail::json_text(descriptor, record), status);
}

// Walks an array of records whose type is known only through the descriptor, so `stride` must be
// the size in bytes of one array element. With a stride of 48, three records are read at offsets
// 0, 48 and 96. A count of zero gives "[]".
Response Response::record_list_text(const protocol::RecordDescriptor& descriptor, const void* first,
                                    std::size_t stride, std::size_t count, int status) {
  std::string body = "[";
  const auto* at = static_cast<const char*>(first);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += protocol::record_detail::json_text(descriptor, at + i * stride);
  }
  body += ']';
  return json_text(std::move(body), status);
}

// The JSON, text and HTML answers and small files all end up here, with the complete body held in
// memory.
Response Response::bytes(std::string body, std::string media_type, int status) {
  Response r;
  r.status_ = status;
  r.body_ = std::move(body);
  r.headers_.set("Content-Type", std::move(media_type));
  return r;
}

Response Response::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

Response Response::html(std::string body, int status) {
  return bytes(std::move(body), "text/html; charset=utf-8", status);
}

Response Response::empty(int status) {
  Response r;
  r.status_ = status;
  return r;
}

// The location is not checked here; the router refuses to send it if it cannot be written as a
// header value.
Response Response::redirect(std::string location, int status) {
  Response r;
  r.status_ = status;
  r.headers_.set("Location", std::move(location));
  return r;
}

namespace {

// Up to this size a file is read whole, so its answer is one write like any
// other small answer; the stylesheets and scripts of the pages stay below it.
constexpr std::uintmax_t kWholeFileBytes = 1024 * 1024;
// Each piece is one flushed write, so a small piece pays the hand-off per
// write many times over (a 50 MB download ran at half the speed with 64 KiB);
// 128 KiB keeps twenty downloads at once well within a few MB of buffers.
constexpr std::size_t kFilePieceBytes = 128 * 1024;

}  // namespace

// Opening and measuring happen before any answer exists, so a failure here is still an exception
// the router can turn into an error status. Once a stream has started, the only way left to signal
// trouble is to cut it.
Response Response::file(const std::filesystem::path& path, std::string media_type) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) throw std::runtime_error("file cannot be opened");
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("file size cannot be read");
  if (media_type.empty()) media_type = guess_media_type(path);
  if (size <= kWholeFileBytes) {
    std::string content((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    if (in->bad()) throw std::runtime_error("file cannot be read");
    return bytes(std::move(content), std::move(media_type));
  }
  // The producer runs after this function has returned, so it shares ownership of the open file
  // instead of referring to a local.
  return sized_stream(std::move(media_type), size, [in, size](StreamWriter& w) {
    std::string piece(kFilePieceBytes, '\0');
    std::uintmax_t left = size;
    while (left > 0) {
      // Never reads past the size announced, even if the file has grown since. A file of 1048577
      // bytes goes out as eight pieces of 131072 bytes and a last one of 1 byte.
      in->read(piece.data(),
               static_cast<std::streamsize>(std::min<std::uintmax_t>(left, piece.size())));
      auto got = static_cast<std::size_t>(in->gcount());
      // A file that shrank or cannot be read any more: the short answer is
      // cut rather than ended as if complete.
      if (got == 0) return w.abort();
      w.write(std::string_view(piece.data(), got));
      left -= got;
    }
  });
}

Response Response::stream(std::string media_type, StreamProducer producer, int status) {
  Response r;
  r.status_ = status;
  r.headers_.set("Content-Type", std::move(media_type));
  r.producer_ = std::move(producer);
  return r;
}

// Leaves the producer empty and sets a start callback instead; a response made here has only the
// latter.
Response Response::evented_stream(std::string media_type, StreamStart start, int status) {
  Response r = stream(std::move(media_type), nullptr, status);
  r.start_ = std::move(start);
  return r;
}

Response& Response::unbuffered() {
  headers_.set("Cache-Control", "no-cache");
  // nginx honours this header by passing the answer on as it arrives instead of collecting it
  // first.
  headers_.set("X-Accel-Buffering", "no");
  return *this;
}

// `length` has to equal what the producer writes in total; file() ensures this by counting down
// from the size it passes here and aborting if it falls short.
Response Response::sized_stream(std::string media_type, std::uint64_t length,
                                StreamProducer producer, int status) {
  Response r = stream(std::move(media_type), std::move(producer), status);
  r.stream_length_ = length;
  return r;
}

Response Response::error_json(int status, std::string detail_json) {
  return json_text(error_body(detail_json), status);
}

// The text is fixed, so nothing from the exception behind it reaches the client.
Response Response::internal_error() {
  return error_json(500, detail_text_json(kInternalErrorDetail));
}

Response& Response::set_status(int status) {
  status_ = status;
  return *this;
}

Response& Response::set_error_kind(std::optional<ErrorKind> kind) {
  error_kind_ = std::move(kind);
  return *this;
}

Response& Response::header(std::string_view name, std::string value) {
  headers_.set(name, std::move(value));
  return *this;
}

namespace {

// Builds the header value and throws std::invalid_argument for anything that would change its
// structure, so a bad cookie fails where it is set and not when the answer is sent.
std::string cookie_line(const Cookie& cookie) {
  if (!is_token(cookie.name)) throw std::invalid_argument("cookie name is not a token");
  for (unsigned char c : cookie.value) {
    // cookie-octet of RFC 6265: no controls, blanks, quotes, commas, semicolons
    // or backslashes.
    if (c <= 0x20 || c == '"' || c == ',' || c == ';' || c == '\\' || c >= 0x7f) {
      throw std::invalid_argument("cookie value holds a character that cannot be sent");
    }
  }
  // A semicolon would start another attribute, and a line break another header.
  if (cookie.path.find_first_of(";\r\n") != std::string::npos) {
    throw std::invalid_argument("cookie path holds a separator");
  }
  std::string line = cookie.name + "=" + cookie.value;
  // Without a maximum age the browser keeps the cookie for its session only; zero is still written
  // out, which delete_cookie depends on.
  if (cookie.max_age) line += "; Max-Age=" + std::to_string(*cookie.max_age);
  if (!cookie.path.empty()) line += "; Path=" + cookie.path;
  if (cookie.http_only) line += "; HttpOnly";
  if (!cookie.same_site.empty()) {
    if (cookie.same_site != "Strict" && cookie.same_site != "Lax" && cookie.same_site != "None") {
      throw std::invalid_argument("SameSite must be Strict, Lax or None");
    }
    line += "; SameSite=" + cookie.same_site;
  }
  if (cookie.secure) line += "; Secure";
  return line;
}

}  // namespace

Response& Response::set_cookie(const Cookie& cookie) {
  // Added, not set: each cookie needs a Set-Cookie line of its own, so an answer can carry
  // several.
  headers_.add("Set-Cookie", cookie_line(cookie));
  return *this;
}

// Browsers tell cookies apart by path as well as name, so `path` must be the one the cookie was
// set with; otherwise the old cookie stays.
Response& Response::delete_cookie(std::string_view name, std::string_view path) {
  Cookie c;
  c.name = std::string(name);
  c.path = std::string(path);
  return delete_cookie(c);
}

Response& Response::delete_cookie(const Cookie& cookie) {
  // Works on a copy that keeps path and flags, so the deletion carries the same attributes as the
  // cookie it replaces. Only the value and the age change.
  Cookie c = cookie;
  c.value.clear();
  c.max_age = 0;
  // Old clients ignore Max-Age; an expiry in the past removes it for them too.
  headers_.add("Set-Cookie", cookie_line(c) + "; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  return *this;
}

Response& Response::attachment(std::string_view file_name) {
  headers_.set("Content-Disposition", attachment_disposition(file_name));
  return *this;
}

// Gives a plain ASCII name that any client can read and, if the original holds other characters,
// the percent-encoded original in filename* as well. Replacement works per byte: "é.txt" has two
// bytes for its first letter and becomes "__.txt" in the plain form.
std::string attachment_disposition(std::string_view file_name) {
  std::string ascii;
  bool non_ascii = false;
  for (unsigned char c : file_name) {
    if (c >= 0x80) {
      non_ascii = true;
      ascii.push_back('_');
    } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/' || c == ';') {
      ascii.push_back('_');
    } else {
      ascii.push_back(static_cast<char>(c));
    }
  }
  // An empty name or one that means a directory is no usable file name. Replaced characters leave
  // underscores, so only an empty input ends up empty here.
  if (ascii.empty() || ascii == "." || ascii == "..") ascii = "download";
  std::string value = "attachment; filename=\"" + ascii + "\"";
  if (non_ascii) value += "; filename*=UTF-8''" + percent_encode(file_name);
  return value;
}

std::string guess_media_type(const std::filesystem::path& path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".dmg", "application/x-apple-diskimage"},
      {".sha256", "text/plain; charset=utf-8"},
  };
  // Only the last extension counts, compared without regard to case: app.min.js is found as .js,
  // while data.tar.gz looks for .gz, which is not in the table, and falls through to the general
  // binary type.
  std::string ext = path.extension().string();
  for (const auto& e : kTypes) {
    if (iequals(ext, e.ext)) return std::string(e.type);
  }
  return "application/octet-stream";
}

// ---- HttpError --------------------------------------------------------------

HttpError::HttpError(int status, std::string detail)
    : std::runtime_error(detail), status_(status), detail_json_(detail_text_json(detail)) {}

// The tag argument keeps this constructor apart from the one that takes plain text. The detail is
// already JSON here, so what() gets a fixed message instead.
HttpError::HttpError(JsonDetail, int status, std::string detail_json)
    : std::runtime_error("HTTP error"), status_(status), detail_json_(std::move(detail_json)) {}

HttpError HttpError::with_json_detail(int status, const nlohmann::ordered_json& detail) {
  return HttpError(JsonDetail{}, status, protocol::compact_json_text(detail));
}

// Headers set here are copied to the answer when Impl::mapped converts the error, as with Allow on
// a 405. Returning a reference lets the call be chained inside a throw expression.
HttpError& HttpError::with_header(std::string_view name, std::string value) {
  headers_.set(name, std::move(value));
  return *this;
}

// The code and message do not change the JSON body; they travel to the Response as its error kind.
HttpError& HttpError::with_error_code(std::optional<std::string> code,
                                      std::optional<std::string> message) {
  kind_ = ErrorKind{std::move(code), std::move(message)};
  return *this;
}

// ---- Router -----------------------------------------------------------------

namespace {

struct Segment {
  enum Kind { kLiteral, kParam, kRest } kind;
  std::string text;  // literal text or parameter name
};

// One add() call with several templates makes one Route for each, all sharing a single handler
// object.
struct Route {
  std::string method;
  std::string path_template;
  std::vector<Segment> segments;
  std::shared_ptr<const Handler> handler;
  RouteOptions options;
};

// The prefix has no trailing slash, and match() relies on that when it looks for the slash after
// it. The root must be canonical, since serve_static compares it with a resolved path component by
// component.
struct Mount {
  std::string prefix;
  std::filesystem::path root;  // canonical
};

// Turns "/files/{id}/{rest:path}" into the literal files, the parameter id and the rest parameter
// rest. The template "/" becomes one empty literal, which matches the single empty segment of the
// request path "/". Faulty templates throw while routes are registered, not when a request
// arrives.
std::vector<Segment> compile_template(std::string_view tpl) {
  if (tpl.empty() || tpl.front() != '/')
    throw std::invalid_argument("path template must start with /");
  std::vector<Segment> out;
  auto parts = split(tpl.substr(1), '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto part = parts[i];
    // The size check comes first because front() needs a non-empty part and the inner length is
    // size minus 2.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      auto inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      if (colon == std::string_view::npos) {
        out.push_back({Segment::kParam, std::string(inner)});
      } else if (inner.substr(colon + 1) == "path") {
        // A rest parameter takes all remaining segments, and match_route looks for it only at the
        // end of the template.
        if (i + 1 != parts.size()) throw std::invalid_argument("{name:path} must be last");
        out.push_back({Segment::kRest, std::string(inner.substr(0, colon))});
      } else {
        throw std::invalid_argument("unknown path parameter converter");
      }
    } else {
      out.push_back({Segment::kLiteral, std::string(part)});
    }
  }
  return out;
}

// A request path cut at its slashes and percent-decoded once, so matching it
// against every template compares text instead of decoding each segment
// again per route (the relay holds well over a hundred).
struct DecodedPath {
  std::vector<std::string> segments;
  // Per segment: it decodes to UTF-8, so a parameter may take it.
  std::vector<bool> text;

  explicit DecodedPath(std::string_view path_below_root) {
    // Cutting comes before decoding, so "a%2Fb" stays one segment with the text "a/b".
    for (auto raw : split(path_below_root, '/')) {
      segments.push_back(raw.find('%') == std::string_view::npos ? std::string(raw)
                                                                 : percent_decode(raw));
      text.push_back(protocol::is_valid_utf8(segments.back()));
    }
  }
};

bool match_route(const Route& route, const DecodedPath& path) {
  const auto& tpl = route.segments;
  const auto& segs = path.segments;
  // A template takes its number of segments; with a rest parameter, at least
  // that many (the rest takes one or more).
  const bool rest = !tpl.empty() && tpl.back().kind == Segment::kRest;
  // For /a/{b}/{c:path}, which has three template segments, the path /a/x is too short, while
  // /a/x/y and /a/x/y/z both pass this check.
  if (rest ? segs.size() < tpl.size() : segs.size() != tpl.size()) return false;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    const auto& s = tpl[i];
    if (s.kind == Segment::kRest) {
      // Unlike a plain parameter, the rest may contain empty segments; each one only has to be
      // valid text.
      return std::all_of(path.text.begin() + static_cast<std::ptrdiff_t>(i), path.text.end(),
                         [](bool text) { return text; });
    }
    if (s.kind == Segment::kLiteral) {
      // The comparison is with decoded text, so /%61 matches the literal a.
      if (segs[i] != s.text) return false;
    } else if (segs[i].empty() || !path.text[i]) {
      // A parameter that is not text names nothing a route could hold, and
      // would fail later where it is written back or stored.
      return false;
    }
  }
  return true;
}

// The parameters of a route that matched `path`. A rest parameter is the
// decoded segments joined again: no escape spans a slash, so this is the
// decoding of the raw rest.
QueryItems route_params(const Route& route, const DecodedPath& path) {
  // Must follow a successful match_route on the same path: segments are read by template index
  // without a range check.
  QueryItems params;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const auto& s = route.segments[i];
    if (s.kind == Segment::kParam) params.emplace_back(s.text, path.segments[i]);
    if (s.kind != Segment::kRest) continue;
    std::string rest;
    for (std::size_t j = i; j < path.segments.size(); ++j) {
      if (j > i) rest.push_back('/');
      rest.append(path.segments[j]);
    }
    params.emplace_back(s.text, std::move(rest));
  }
  return params;
}

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// A GET route also serves HEAD. A HEAD route registered for the same path is reached only if it
// was added before the GET route.
bool method_matches(const Route& r, std::string_view method) {
  return r.method == method || (method == "HEAD" && r.method == "GET");
}

constexpr char kQueryUnicodeType[] = "string_unicode";
constexpr char kQueryUnicodeMsg[] =
    "Input should be a valid string, unable to parse raw data as a unicode string";

// Query values reach handlers as text, so one that does not decode to UTF-8
// is refused for its field before any handler runs; a name that is not text
// cannot be named in the answer and is refused for the query as a whole.
void check_query_text(const QueryItems& items) {
  std::vector<protocol::ValidationIssue> issues;
  // Holds views of the names in `items`, which outlive this call, so that a field repeated with
  // several bad values is reported once.
  std::vector<std::string_view> refused;  // "" stands for the whole query
  auto refuse = [&](std::string_view name) {
    if (std::find(refused.begin(), refused.end(), name) != refused.end()) return;
    refused.push_back(name);
    // The location is "query" followed by the field's name, or "query" alone when the name is
    // empty or not valid text.
    std::vector<protocol::LocItem> loc{std::string("query")};
    if (!name.empty()) loc.emplace_back(std::string(name));
    issues.push_back({kQueryUnicodeType, std::move(loc), kQueryUnicodeMsg});
  };
  // All items are checked before anything is thrown, so one 422 answer lists every refused field.
  for (const auto& [name, value] : items) {
    if (!protocol::is_valid_utf8(name)) {
      refuse("");
    } else if (!protocol::is_valid_utf8(value)) {
      refuse(name);
    }
  }
  if (!issues.empty()) throw protocol::ValidationError(std::move(issues));
}

// Every header that leaves must be writable as it is; anything else is a bug
// that answers 500 rather than split a response.
bool headers_writable(const Headers& headers) {
  for (const auto& h : headers.items()) {
    if (!is_token(h.name) || !is_safe_header_value(h.value)) return false;
  }
  return true;
}

}  // namespace

struct Router::Impl {
  std::vector<Route> routes;
  // Routes by the number of segments their template takes, so a request is
  // held only against those that could match it; one with a rest parameter
  // is tried for every count from its own up. Both keep registration order,
  // which decides between templates that match the same path.
  std::vector<std::vector<std::size_t>> fixed_by_count;
  std::vector<std::size_t> with_rest;
  std::vector<Mount> mounts;
  std::vector<Middleware> middleware;
  std::vector<ErrorMapper> error_mappers;
  std::vector<std::function<void()>> start_hooks;
  std::vector<std::function<void()>> stop_hooks;
  std::vector<std::function<void()>> drain_hooks;
  Logger logger;
  // The message of an exception may quote the input that caused it, so only
  // its kind is kept, with what routing knows about the request.
  std::function<void(const Request&, std::string_view)> unhandled = [this](const Request& req,
                                                                           std::string_view kind) {
    logger.log(LogLevel::error, kServerLogChannel, "http_unhandled_error",
               {{"method", req.method()}, {"route", req.route_template()}, {"kind", kind}});
  };

  enum class Target { kRoute, kMount, kNotFound, kMethodNotAllowed };
  // Holds pointers into the router's routes and mounts. Adding a route or mount may move those
  // elements, so a Match must not be kept across a registration.
  struct Match {
    Target target = Target::kNotFound;
    const Route* route = nullptr;
    const Mount* mount = nullptr;
    std::string rest;  // raw remainder below a mount
    std::string allow;
  };

  // Mounts are tried before routes, so a mount hides any route below its prefix. `params` is
  // filled only for a matched route and `tpl` for a route or a mount; otherwise both stay as
  // passed, which is why route() clears them first.
  Match match(std::string_view method, std::string_view path, QueryItems& params,
              std::string& tpl) const {
    Match m;
    for (const auto& mount : mounts) {
      // The slash after the prefix is required: a mount at /static takes /static/a.css but leaves
      // /statics/a.css to the routes.
      if (path.size() > mount.prefix.size() &&
          path.substr(0, mount.prefix.size()) == mount.prefix && path[mount.prefix.size()] == '/') {
        if (method != "GET" && method != "HEAD") {
          m.target = Target::kMethodNotAllowed;
          m.allow = "GET, HEAD";
        } else {
          m.target = Target::kMount;
        }
        m.mount = &mount;
        m.rest = std::string(path.substr(mount.prefix.size() + 1));
        // All files of a mount share one template, so reports name the mount and not each file.
        tpl = mount.prefix + "/{path:path}";
        return m;
      }
      if (path == mount.prefix) return m;  // a mount is never listed
    }
    // Targets such as the * of an OPTIONS request have no segments to match and count as not
    // found.
    if (path.empty() || path.front() != '/') return m;
    const DecodedPath decoded(path.substr(1));
    static const std::vector<std::size_t> kNone;
    const std::size_t count = decoded.segments.size();
    const auto& fixed = count < fixed_by_count.size() ? fixed_by_count[count] : kNone;
    std::vector<std::string> allowed;
    // Merges two ascending lists of route indices, so candidates come up in registration order.
    // With fixed routes 0 and 3 and rest route 1, the order tried is 0, 1, 3.
    for (std::size_t a = 0, b = 0; a < fixed.size() || b < with_rest.size();) {
      const bool take_fixed =
          b == with_rest.size() || (a < fixed.size() && fixed[a] < with_rest[b]);
      const Route& r = routes[take_fixed ? fixed[a++] : with_rest[b++]];
      if (!match_route(r, decoded)) continue;
      if (method_matches(r, method)) {
        m.target = Target::kRoute;
        m.route = &r;
        params = route_params(r, decoded);
        tpl = r.path_template;
        return m;
      }
      // The path matched but the method did not. The search goes on, since a later route may
      // accept the method; the ones seen are collected once each for the Allow header.
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) {
        allowed.push_back(r.method);
      }
    }
    if (!allowed.empty()) {
      m.target = Target::kMethodNotAllowed;
      for (const auto& a : allowed) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += a;
      }
    }
    return m;
  }

  // Maps the part of the path below the mount to a file inside the mount's root. Every refusal
  // gives the same 404, so the answer does not tell a missing file from a forbidden one.
  Response serve_static(const Mount& mount, std::string_view raw_rest) const {
    std::string decoded = percent_decode(raw_rest);
    std::filesystem::path relative;
    // Decoding came first, so an escaped slash or dot is judged here in its final form: "%2e%2e"
    // is seen as "..". Empty segments are dropped, which makes a//b the same as a/b.
    for (auto seg : split(decoded, '/')) {
      if (seg.empty()) continue;
      if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
          seg.find('\0') != std::string_view::npos) {
        throw HttpError(404, std::string(kNotFoundDetail));
      }
      relative /= std::string(seg);
    }
    // Nothing is left when the path names the mount itself, and directories are not listed.
    if (relative.empty()) throw HttpError(404, std::string(kNotFoundDetail));
    std::error_code ec;
    // Resolves symbolic links and fails if the file does not exist. The check below needs the real
    // location, because a link inside the root may lead out of it.
    auto real = std::filesystem::canonical(mount.root / relative, ec);
    if (ec) throw HttpError(404, std::string(kNotFoundDetail));
    // Compares whole path components, not characters: with the root /srv/www, the file /srv/www2/a
    // differs at the second component, although its text starts with the same characters.
    auto [root_end, real_it] =
        std::mismatch(mount.root.begin(), mount.root.end(), real.begin(), real.end());
    if (root_end != mount.root.end() || !std::filesystem::is_regular_file(real, ec)) {
      throw HttpError(404, std::string(kNotFoundDetail));
    }
    return Response::file(real);
  }

  // Matches the request and records its template and path parameters.
  Match route(Request& request) const {
    request.route_template_.clear();
    request.params_.clear();
    Match m = match(request.method(), request.path(), request.params_, request.route_template_);
    // Null for mounts, unknown paths and refused methods; mapped() then passes default options to
    // the error mappers.
    request.route_options_ = m.route ? &m.route->options : nullptr;
    return m;
  }

  // Runs the middleware around `answer`, the innermost step. Mapped errors,
  // failures nothing maps and unwritable headers become answers inside the
  // chain, so every layer sees (and dresses) the answer that is actually
  // sent. Only a failure after the client left passes the layers as the
  // exception: nobody reads that answer, and a layer may name it.
  Response run_chain(Request& request, const Next& answer) const {
    Next inner = [this, &answer](Request& req) -> Response {
      Response r;
      try {
        r = answer(req);
      } catch (...) {
        // Known errors become ordinary answers here, inside the middleware, so layers see a
        // Response and not an exception.
        auto found = mapped(std::current_exception(), req);
        if (!found) {
          if (req.client_disconnected()) throw;
          unhandled(req, exception_kind(std::current_exception()));
          return Response::internal_error();
        }
        r = std::move(*found);
      }
      if (headers_writable(r.headers())) return r;
      unhandled(req, "unsafe response header");
      return Response::internal_error();
    };
    // Each pass wraps the chain built so far, so the middleware registered last is the outermost.
    // After use(A) and use(B), a request passes B, then A, then `inner`, and the answer returns in
    // the opposite order.
    Next chain = inner;
    for (const auto& layer : middleware) {
      chain = [&layer, next = std::move(chain)](Request& req) { return layer(req, next); };
    }
    Response response;
    // Catches what a layer throws itself and what `inner` let through after a disconnect. The
    // error mappers are not asked here, so such an error is reported and answered with 500.
    try {
      response = chain(request);
    } catch (...) {
      unhandled(request, exception_kind(std::current_exception()));
      return Response::internal_error();
    }
    // A layer itself may have added a header that cannot be written.
    if (!headers_writable(response.headers())) {
      unhandled(request, "unsafe response header");
      return Response::internal_error();
    }
    return response;
  }

  // Finds the answer for an exception, or none if nothing knows it. HttpError and ValidationError
  // are settled here and never reach the registered mappers.
  std::optional<Response> mapped(std::exception_ptr error, const Request& request) const {
    static const RouteOptions kNoRoute;
    const RouteOptions* route = request.route_options_;
    try {
      // Throwing the exception again is how its type is found. An unknown type ends in the empty
      // handler below, and the same exception pointer then goes to the mappers.
      std::rethrow_exception(error);
    } catch (const HttpError& e) {
      Response r = Response::error_json(e.status(), e.detail_json());
      for (const auto& h : e.headers().items()) r.headers().set(h.name, h.value);
      r.set_error_kind(e.kind());
      return r;
    } catch (const protocol::ValidationError& e) {
      return Response::error_json(422, e.detail_json());
    } catch (...) {
    }
    // Mappers are asked in registration order and the first one that returns an answer decides, so
    // specific mappers must be added before general ones.
    for (const auto& mapper : error_mappers) {
      if (auto r = mapper(error, request, route ? *route : kNoRoute)) return r;
    }
    return std::nullopt;
  }
};

void raise_http_error(int status, std::string_view detail) {
  throw HttpError(status, std::string(detail));
}

// Impl stays at one heap address for the router's life, which its default `unhandled` callback
// needs because it captures `this`.
Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::add(std::string_view method, std::string_view path_template, Handler handler,
                 RouteOptions options) {
  add(method, std::vector<std::string>{std::string(path_template)}, std::move(handler), options);
}

void Router::add(std::string_view method, std::vector<std::string> path_templates, Handler handler,
                 RouteOptions options) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  for (auto& tpl : path_templates) {
    impl_->routes.push_back(
        Route{std::string(method), tpl, compile_template(tpl), shared, options});
    // The lists hold indices, not pointers, because `routes` may move its elements as it grows.
    // Indices only rise, which keeps each list sorted for the merge in match().
    const std::size_t at = impl_->routes.size() - 1;
    const auto& segments = impl_->routes.back().segments;
    if (!segments.empty() && segments.back().kind == Segment::kRest) {
      impl_->with_rest.push_back(at);
    } else {
      // The count itself is the index, so a template of 3 segments needs a list of at least 4
      // entries; counts without a route stay as empty lists.
      if (impl_->fixed_by_count.size() <= segments.size())
        impl_->fixed_by_count.resize(segments.size() + 1);
      impl_->fixed_by_count[segments.size()].push_back(at);
    }
  }
}

void Router::mount_static(std::string_view prefix, const std::filesystem::path& directory) {
  // Trailing slashes are removed to give the form match() expects. The prefix "/" becomes empty
  // and then takes every path that starts with a slash, ahead of all routes.
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  // canonical() throws if the directory does not exist, so a wrong path shows up at setup.
  impl_->mounts.push_back(Mount{p, std::filesystem::canonical(directory)});
}

void Router::use(Middleware middleware) { impl_->middleware.push_back(std::move(middleware)); }

void Router::add_error_mapper(ErrorMapper mapper) {
  impl_->error_mappers.push_back(std::move(mapper));
}

void Router::on_unhandled(std::function<void(const Request&, std::string_view)> reporter) {
  // Replaces the default reporter, which writes to the router's logger, so the new one has to do
  // its own logging.
  impl_->unhandled = std::move(reporter);
}

void Router::set_logger(Logger logger) { impl_->logger = std::move(logger); }
const Logger& Router::logger() const { return impl_->logger; }

void Router::on_start(std::function<void()> hook) { impl_->start_hooks.push_back(std::move(hook)); }
void Router::on_stop(std::function<void()> hook) { impl_->stop_hooks.push_back(std::move(hook)); }

void Router::on_drain(std::function<void()> hook) { impl_->drain_hooks.push_back(std::move(hook)); }

// A failing hook is logged and the next one still runs. The result tells whether any hook is
// registered, not whether they succeeded.
bool Router::run_drain_hooks() const {
  for (const auto& hook : impl_->drain_hooks) {
    try {
      hook();
    } catch (...) {
      impl_->logger.log(LogLevel::error, kServerLogChannel, "http_drain_hook_failed",
                        {{"kind", exception_kind(std::current_exception())}});
    }
  }
  return !impl_->drain_hooks.empty();
}

// Hooks run in registration order, and an exception leaves this function at once, so later hooks
// do not run and the caller learns of the failure.
void Router::run_start_hooks() const {
  for (const auto& hook : impl_->start_hooks) hook();
}

void Router::run_stop_hooks() const {
  // Runs in reverse order of registration, so what was set up last is released first, while the
  // things it may depend on still exist.
  for (auto it = impl_->stop_hooks.rbegin(); it != impl_->stop_hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // One failing hook must not keep the others from releasing their resources.
      impl_->logger.log(LogLevel::error, kServerLogChannel, "http_stop_hook_failed",
                        {{"kind", exception_kind(std::current_exception())}});
    }
  }
}

// Puts an error raised outside a handler through the same mapping and middleware as a handler's
// own. It does not route, so mappers and layers see whatever routing data the request already
// holds.
Response Router::error_response(std::exception_ptr error, Request& request) const {
  return impl_->run_chain(request,
                          [&error](Request&) -> Response { std::rethrow_exception(error); });
}

Response Router::refuse(Request& request, int status, std::string_view detail) const {
  // The match itself is not used; routing is done so that middleware finds the template and
  // options of the request being refused. No handler runs.
  impl_->route(request);
  return impl_->run_chain(request, [status, detail](Request&) {
    return Response::error_json(status, detail_text_json(detail));
  });
}

Response Router::handle(Request& request) const {
  // Routing comes before the middleware, so layers can read the template, parameters and options
  // before they pass the request on.
  auto m = impl_->route(request);
  return impl_->run_chain(request, [this, &m](Request& req) -> Response {
    switch (m.target) {
      case Impl::Target::kNotFound:
        // Routing failures are thrown inside the chain, so they get the same error body and pass
        // the same layers as errors from handlers.
        throw HttpError(404, std::string(kNotFoundDetail));
      case Impl::Target::kMethodNotAllowed:
        throw HttpError(405, std::string(kMethodNotAllowedDetail)).with_header("Allow", m.allow);
      case Impl::Target::kMount:
        return impl_->serve_static(*m.mount, m.rest);
      case Impl::Target::kRoute: {
        // Only routes need this check, since a mounted file does not read the query.
        check_query_text(req.query_items());
        Response r = (*m.route->handler)(req);
        // The route's default status applies only if the handler's answer has none of its own.
        if (!r.has_status()) r.set_status(m.route->options.status);
        return r;
      }
    }
    throw std::logic_error("unreachable routing target");
  });
}

// Looks up the options from the method and target alone, before a Request exists, with the same
// match() that handle() uses, so both pick the same route. Parameters and template are discarded,
// and a path that matches nothing gets default options.
RouteOptions Router::route_options(std::string_view method, std::string_view target) const {
  QueryItems params;
  std::string tpl;
  auto m = impl_->match(method, path_of(target), params, tpl);
  if (m.route) return m.route->options;
  // A mounted file is read from the page cache and answered whole when it
  // is small; a larger one becomes a stream, produced off the I/O thread.
  if (m.mount) return RouteOptions{.non_blocking = true};
  return RouteOptions{};
}

// Lists routes in registration order, without mounts. Unlisted routes are included with their
// flag, so the caller has to filter them.
std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : impl_->routes) out.push_back({r.method, r.path_template, r.options.listed});
  return out;
}

}  // namespace tessaron::platform
