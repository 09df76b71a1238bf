#include "relay/store/write_once.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "relay/store/errors.hpp"

namespace tessaron::relay::store {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error) {
  throw InternalError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_directory(const std::filesystem::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("cannot open directory", dir, errno);
  if (::fsync(fd.get()) != 0) fail("cannot sync directory", dir, errno);
}

// Drops the trailing empty part that a path ending in "/" leaves.
std::filesystem::path resolved(const std::filesystem::path& path, std::error_code& ec) {
  auto out = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (!out.empty() && out.filename().empty()) out = out.parent_path();
  return out;
}

}  // namespace

bool create_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                           FileSync sync) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return false;
    fail("cannot create", path, errno);
  }
  try {
    write_all(fd.get(), bytes, path);
    if (::fchmod(fd.get(), 0400) != 0) fail("cannot make read-only", path, errno);
    if (sync != FileSync::none && ::fsync(fd.get()) != 0) {
      fail("cannot sync", path, errno);
    }
    if (fd.close() != 0) fail("cannot close", path, errno);
  } catch (...) {
    fd.reset();
    ::unlink(path.c_str());
    throw;
  }
  if (sync == FileSync::file_and_directory) {
    const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    sync_directory(parent);
  }
  return true;
}

void sync_to_storage(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail("cannot open", path, errno);
  if (::fsync(fd.get()) != 0) fail("cannot sync", path, errno);
}

bool file_holds_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read", path, errno);
  return content == bytes;
}

bool path_is_inside(const std::filesystem::path& root, const std::filesystem::path& target) {
  // A path that cannot be resolved is never inside.
  std::error_code ec;
  const auto base = resolved(root, ec);
  if (ec) return false;
  const auto full = resolved(target, ec);
  if (ec) return false;
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (f == full.end() || *b != *f) return false;
  }
  return f != full.end();
}

void create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == partial.root_path() || part == partial.root_name() ||
        part == partial.root_directory()) {
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    // An existing directory may refuse mkdir with another reason than
    // EEXIST (a parent without write access), so look at what is there.
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      fail("cannot create directory", partial, ENOTDIR);
    }
    fail("cannot create directory", partial, error);
  }
}

}  // namespace tessaron::relay::store
