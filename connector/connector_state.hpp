#pragma once

// What persists between starts: the own-provider choices in
// connector-state.json, the provider key's item in the key store, and the
// desktop client's .env, which sign-out prunes of the session keys.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connector/connector_settings.hpp"
#include "connector/local_secret_store.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kStateFormat = "tessaron-connector-state-v1";
inline constexpr std::string_view kKeychainUnavailableDetail =
    "macOS Keychain is unavailable; provider Key was not changed";
inline constexpr std::string_view kKeychainFailedDetail =
    "macOS Keychain operation failed; provider Key was not changed";

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state path with a leading "~" turned into the home directory.
std::filesystem::path expanded_state_path(const std::string& state_path);

// The settings with the file's usable values applied; a missing or unusable
// file changes nothing and is not reported.
ConnectorSettings restore_connector_state(ConnectorSettings settings);
// Throws StateFileError when the file cannot be written.
void persist_connector_state(const ConnectorSettings& settings);
// Rewrites the .env beside the state file without the four session keys,
// every other byte kept. A missing .env is left alone, and so is one that
// cannot be read unless `unreadable` asks for kReport: sign-out must not
// claim success while the credentials are still on disk. Throws
// StateFileError when the rewrite fails, or for kReport when the read does.
enum class UnreadableEnv { kIgnore, kReport };
void clear_persisted_connector_session(const ConnectorSettings& settings,
                                       UnreadableEnv unreadable = UnreadableEnv::kIgnore);

// The pruned .env text, or none when nothing must be written.
std::string pruned_env_text(std::string_view text);

// Temporary file beside the target (mode 0600), flushed to disk, renamed over
// it, mode 0600; a temporary file left behind is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Provider key at start: opens the store when the settings ask for it and
// fills provider_api_key and provider_key_storage.
struct ProviderKeyAtStart {
  ConnectorSettings settings;
  std::optional<LocalSecretStore> store;
};
ProviderKeyAtStart load_provider_key_at_start(ConnectorSettings settings,
                                              const PasswordStoreOpener& open);

// The key-store step of a configuration change; throws platform::HttpError
// 503 with the texts above.
void persist_connector_secrets(const ConnectorSettings& current,
                               const std::optional<LocalSecretStore>& store,
                               const nlohmann::json& payload);

}  // namespace tessaron::connector
