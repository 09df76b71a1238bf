#include "connector/connector_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::connector {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kSessionKeys[] = {
    "SECURE_CONNECTOR_ACCOUNT_ID",
    "SECURE_CONNECTOR_ACCOUNT_TOKEN",
    "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY",
    "SECURE_CONNECTOR_PORTAL_SESSION_TOKEN",
};

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// The whole file, or none when there is no such file. Throws StateFileError
// when the file exists but cannot be read (no permission, a directory).
std::optional<std::string> read_file_if_present(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw StateFileError(errno_text("open"));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StateFileError(errno_text("read"));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

fs::path expanded_state_path(const std::string& state_path) {
  if (state_path == "~" || state_path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / state_path.substr(state_path == "~" ? 1 : 2);
  }
  return fs::path(state_path);
}

ConnectorSettings restore_connector_state(ConnectorSettings settings) {
  if (!settings.state_path) return settings;
  std::optional<std::string> text;
  try {
    text = read_file_if_present(expanded_state_path(*settings.state_path));
  } catch (const StateFileError&) {
    return settings;
  }
  if (!text || !protocol::is_valid_utf8(*text)) return settings;
  nlohmann::json state = protocol::parse_json_text(*text);
  if (!state.is_object()) return settings;
  auto format = state.find("format");
  if (format == state.end() || !format->is_string() || format->get<std::string>() != kStateFormat)
    return settings;

  if (auto it = state.find("access_mode"); it != state.end() && it->is_string()) {
    auto mode = it->get<std::string>();
    if (is_connector_access_mode(mode)) settings.access_mode = mode;
  }
  if (auto it = state.find("provider_base_url"); it != state.end() && it->is_string()) {
    auto url = it->get<std::string>();
    // Held to the configuration route's rules: the file is only as safe as
    // whoever last wrote it.
    if (has_http_scheme(url) && is_safe_setting_text(url, false)) {
      settings.provider_base_url = without_trailing_slashes(url);
    }
  }
  if (auto it = state.find("provider_model"); it != state.end() && it->is_string()) {
    auto model = strip_text(it->get<std::string>());
    if (!model.empty() && is_safe_setting_text(model, true)) settings.provider_model = model;
  }
  return settings;
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  fs::path temporary = path;
  temporary += ".tmp";
  auto remove_temporary = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  try {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    platform::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw StateFileError(errno_text("open"));
    // A temporary file left by an earlier crash keeps its old mode otherwise.
    if (::fchmod(fd.get(), 0600) != 0) throw StateFileError(errno_text("chmod"));
    std::string_view rest = content;
    while (!rest.empty()) {
      auto n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw StateFileError(errno_text("write"));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) throw StateFileError(errno_text("fsync"));
    if (fd.close() != 0) throw StateFileError(errno_text("close"));
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw StateFileError(errno_text("rename"));
    if (::chmod(path.c_str(), 0600) != 0) throw StateFileError(errno_text("chmod"));
  } catch (const fs::filesystem_error& e) {
    remove_temporary();
    throw StateFileError(e.what());
  } catch (...) {
    remove_temporary();
    throw;
  }
  remove_temporary();
}

void persist_connector_state(const ConnectorSettings& settings) {
  if (!settings.state_path) return;
  ordered_json state = ordered_json::object();
  state["format"] = kStateFormat;
  state["access_mode"] = connector_access_mode(settings);
  state["provider_base_url"] = settings.provider_base_url;
  state["provider_model"] = settings.provider_model;
  write_file_atomically(expanded_state_path(*settings.state_path),
                        protocol::compact_json_text(state) + "\n");
}

std::string pruned_env_text(std::string_view text) {
  std::string kept;
  bool first = true;
  std::string_view rest = text;
  while (true) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    auto key = protocol::ascii_trim(line.substr(0, line.find('=')));
    bool session_key = false;
    for (auto k : kSessionKeys) session_key = session_key || key == k;
    if (!session_key) {
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  while (!kept.empty() && protocol::is_ascii_space(kept.back())) kept.pop_back();
  return kept + "\n";
}

void clear_persisted_connector_session(const ConnectorSettings& settings,
                                       UnreadableEnv unreadable) {
  if (!settings.state_path) return;
  fs::path env_path = expanded_state_path(*settings.state_path).parent_path() / ".env";
  std::optional<std::string> text;
  try {
    text = read_file_if_present(env_path);
  } catch (const StateFileError&) {
    if (unreadable == UnreadableEnv::kReport) throw;
    return;
  }
  // No UTF-8 check: the pruning only needs the ASCII key names, and every
  // other byte is written back as it was.
  if (text) write_file_atomically(env_path, pruned_env_text(*text));
}

ProviderKeyAtStart load_provider_key_at_start(ConnectorSettings settings,
                                              const PasswordStoreOpener& open) {
  ProviderKeyAtStart out;
  if (!settings.keychain_enabled) {
    settings.provider_key_storage = std::string(kStorageProcessMemoryOnly);
    out.settings = std::move(settings);
    return out;
  }
  std::optional<LocalSecretStore> store;
  try {
    store = macos_keychain_store(settings.keychain_service, settings.keychain_account, open);
  } catch (const std::exception&) {
    settings.provider_key_storage = std::string(kStorageMacosKeychainUnavailable);
    out.settings = std::move(settings);
    return out;
  }
  try {
    // A key from the environment wins and is not copied into the store.
    if (!settings.provider_api_key) settings.provider_api_key = store->load();
    settings.provider_key_storage = std::string(kStorageMacosKeychain);
    out.store = std::move(store);
  } catch (const std::exception&) {
    settings.provider_api_key.reset();
    settings.provider_key_storage = std::string(kStorageMacosKeychainUnavailable);
  }
  out.settings = std::move(settings);
  return out;
}

void persist_connector_secrets(const ConnectorSettings& current,
                               const std::optional<LocalSecretStore>& store,
                               const nlohmann::json& payload) {
  std::optional<std::string> new_key;
  if (auto it = payload.find("provider_api_key"); it != payload.end() && it->is_string()) {
    auto key = strip_text(it->get<std::string>());
    if (!key.empty()) new_key = std::move(key);
  }
  auto clear_it = payload.find("clear_provider_api_key");
  bool clear = clear_it != payload.end() && clear_it->is_boolean() && clear_it->get<bool>();
  if (!new_key && !clear) return;
  if (current.keychain_enabled && !store)
    throw platform::HttpError(503, std::string(kKeychainUnavailableDetail));
  if (!store) return;
  try {
    if (new_key) store->save(*new_key);
    if (clear) store->clear();
  } catch (const std::exception&) {
    throw platform::HttpError(503, std::string(kKeychainFailedDetail));
  }
}

}  // namespace tessaron::connector
