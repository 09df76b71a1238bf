#pragma once

// Files the store writes once and never changes: Merkle batch snapshots and
// team report archives in the write-once directory, and the directories the
// store creates. Failures throw InternalError naming the path and the
// system's reason.

#include <filesystem>
#include <string_view>

namespace tessaron::relay::store {

enum class FileSync {
  none,
  // The file's bytes reach stable storage before the call returns; the
  // caller syncs the directory once for several files.
  file,
  // The file's bytes and its directory entry reach stable storage before
  // the call returns.
  file_and_directory,
};

// Creates `path` only when nothing is there, writes `bytes` and makes the
// file read-only (which commits it on write-once mounts). False, touching
// nothing, when the path already exists. A failure after creation removes
// the partial file, so a retry can write it whole.
[[nodiscard]] bool create_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                         FileSync sync);

// Forces a file's bytes, or a directory's entries, to stable storage.
void sync_to_storage(const std::filesystem::path& path);

// Whether the file at `path` exists and holds exactly `bytes`.
bool file_holds_bytes(const std::filesystem::path& path, std::string_view bytes);

// Whether `target` lies strictly below `root` once both are resolved
// (symbolic links and "..", also through parts that do not exist yet),
// compared part by part so "/a/bc" is not inside "/a/b".
bool path_is_inside(const std::filesystem::path& root, const std::filesystem::path& target);

// Creates `path` and its missing parents with mode 0700; existing ones keep
// their modes. A part that exists and is not a directory fails.
void create_private_directories(const std::filesystem::path& path);

}  // namespace tessaron::relay::store
