/*
 * Turns KEY=value text into a list of assignments and writes that list into an environment.
 * parse_env_text cuts the text into trimmed, numbered lines and gives each value either to the
 * quoted or to the unquoted reader; read_env_file feeds it a whole file, and apply_env carries the
 * result over through the Environment interface. Parsing never touches an environment, so text can
 * be examined without side effects. Malformed lines are recorded by number instead of stopping the
 * parse.
 */
#include "platform/env_file.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessaron::platform {
namespace {

// '\r' counts as blank because files are read in binary mode; trimming then removes the carriage
// return that CRLF line ends leave behind.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  auto head = key.front();
  if (!((head >= 'A' && head <= 'Z') || (head >= 'a' && head <= 'z') || head == '_')) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// A quoted value ends at its matching quote; what follows may only be blanks
// or a comment. Returns none when the text is not such a value.
std::optional<std::string> quoted_value(std::string_view v) {
  // The caller must pass a trimmed, non-empty text that starts with a quote, since front() is read
  // unchecked.
  char q = v.front();
  std::string out;
  std::size_t i = 1;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c == q) break;
    // Escapes exist only inside double quotes, and only for n, the quote and the backslash. "a\tb"
    // therefore keeps its backslash and t, and in single quotes every backslash is literal.
    if (q == '"' && c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == 'n' || n == '"' || n == '\\') {
        out.push_back(n == 'n' ? '\n' : n);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  // The loop ran off the end without meeting the closing quote.
  if (i >= v.size()) return std::nullopt;
  auto rest = trim(v.substr(i + 1));
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  return out;
}

// `v` is the text after "=" as written, so "KEY= #note" is an empty value.
std::string unquoted_value(std::string_view v) {
  // A # starts a comment only after a blank: a#b stays whole, while "a #b" gives a.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && blank(v[i - 1])) return std::string(trim(v.substr(0, i)));
  }
  return std::string(trim(v));
}

}  // namespace

EnvFile parse_env_text(std::string_view text) {
  EnvFile file;
  int number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim(text.substr(start, end - start));
    ++number;
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trim(line.substr(7));
    auto eq = line.find('=');
    // Without "=", eq is npos and the whole line is taken as the key.
    auto key = trim(line.substr(0, eq));
    if (!valid_key(key)) {
      file.ignored_lines.push_back(number);
      continue;
    }
    EnvAssignment a{std::string(key), std::nullopt, number};
    if (eq != std::string_view::npos) {
      auto raw = line.substr(eq + 1);
      auto value = trim(raw);
      std::optional<std::string> quoted;
      if (!value.empty() && (value.front() == '\'' || value.front() == '"'))
        quoted = quoted_value(value);
      // Text that fails as a quoted value is read as unquoted, quotes included: "a" b stays
      // exactly that.
      a.value = quoted ? std::move(*quoted) : unquoted_value(raw);
    }
    file.assignments.push_back(std::move(a));
  }
  return file;
}

EnvFile read_env_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("env file cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("env file cannot be read");
  return parse_env_text(text);
}

std::optional<std::string> ProcessEnvironment::get(const std::string& key) const {
  const char* v = std::getenv(key.c_str());
  // A variable that is set but empty gives an empty string, not none, so apply_env counts it as
  // present.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void ProcessEnvironment::set(const std::string& key, const std::string& value) {
  if (::setenv(key.c_str(), value.c_str(), 1) != 0)
    throw std::runtime_error("environment cannot be set");
}

std::optional<std::string> MapEnvironment::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void MapEnvironment::set(const std::string& key, const std::string& value) { values_[key] = value; }

void apply_env(const EnvFile& file, Environment& env, EnvOverwrite mode) {
  // Decide "already present" against the environment as it was before this
  // file, so a file's own later line still replaces its earlier one.
  std::map<std::string, bool> present;
  for (const auto& a : file.assignments) {
    // Each key is looked up once, before the second loop writes anything.
    if (!present.count(a.key)) present[a.key] = env.get(a.key).has_value();
  }
  for (const auto& a : file.assignments) {
    if (!a.value) continue;
    if (mode == EnvOverwrite::kKeepExisting && present[a.key]) continue;
    env.set(a.key, *a.value);
  }
}

EnvFile apply_env_file(const std::filesystem::path& path, Environment& env, EnvOverwrite mode) {
  EnvFile file = read_env_file(path);
  apply_env(file, env, mode);
  return file;
}

}  // namespace tessaron::platform
