#pragma once

// Reads KEY=value files and applies them to an environment. One assignment a
// line, no variable expansion; values are never logged or reported.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::platform {

struct EnvAssignment {
  std::string key;
  std::optional<std::string> value;  // none for a line without "="
  int line = 0;
};

struct EnvFile {
  std::vector<EnvAssignment> assignments;  // in file order
  // Lines that were neither blank, comments nor assignments with a valid key.
  // Only their numbers are kept, so a warning can never show a value.
  std::vector<int> ignored_lines;
};

EnvFile parse_env_text(std::string_view text);
// A missing file reads as empty; an unreadable one throws std::runtime_error.
EnvFile read_env_file(const std::filesystem::path& path);

// Where assignments go: the process environment or, in tests, a map.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, const std::string& value) = 0;
};

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& key) const override;
  void set(const std::string& key, const std::string& value) override;
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& key) const override;
  void set(const std::string& key, const std::string& value) override;
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

enum class EnvOverwrite { kOverwrite, kKeepExisting };

// Sets every assignment that has a value; with kKeepExisting a key already
// present in the environment keeps its value. Later lines win over earlier
// ones of the same file.
void apply_env(const EnvFile& file, Environment& env, EnvOverwrite mode);
// Reads and applies a file; returns what was read (for warnings by line number).
EnvFile apply_env_file(const std::filesystem::path& path, Environment& env, EnvOverwrite mode);

}  // namespace tessaron::platform
