#include "relay/store/write_once.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "relay/store/errors.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

namespace fs = std::filesystem;

TEST(WriteOnceFiles, CreatedOnceReadOnlyAndNeverOverwritten) {
  TempDir dir;
  const std::string bytes("snapshot\0with nul\n", 18);
  for (FileSync sync : {FileSync::none, FileSync::file_and_directory}) {
    SCOPED_TRACE(sync == FileSync::none ? "no sync" : "synced");
    const auto path = dir.path() / (sync == FileSync::none ? "a.json" : "b.json");
    EXPECT_TRUE(create_file_exclusive(path, bytes, sync));
    EXPECT_EQ(file_mode(path), 0400u);
    EXPECT_TRUE(file_holds_bytes(path, bytes));
    EXPECT_FALSE(create_file_exclusive(path, "other", sync))
        << "an existing file is never replaced";
    EXPECT_TRUE(file_holds_bytes(path, bytes));
    EXPECT_FALSE(file_holds_bytes(path, "other"));
    EXPECT_FALSE(file_holds_bytes(path, bytes.substr(0, 17))) << "a prefix is not the same bytes";
  }
  EXPECT_TRUE(create_file_exclusive(dir.path() / "empty", "", FileSync::file_and_directory));
  EXPECT_TRUE(file_holds_bytes(dir.path() / "empty", ""));
  EXPECT_FALSE(file_holds_bytes(dir.path() / "missing", ""));
  EXPECT_THROW((void)create_file_exclusive(dir.path() / "no-dir" / "x", "x", FileSync::none),
               InternalError);
}

TEST(WriteOnceFiles, ContainmentComparesResolvedPartsWhole) {
  TempDir dir;
  const auto root = dir.path() / "worm";
  fs::create_directories(root / "team-reports");
  fs::create_directories(dir.path() / "worm-other");
  fs::create_directory_symlink(dir.path() / "worm-other", root / "escape");
  fs::create_directory_symlink(root / "team-reports", dir.path() / "alias");
  struct Case {
    const char* name;
    fs::path root;
    fs::path target;
    bool inside;
  };
  const Case cases[] = {
      {"file below", root, root / "team-reports" / "2026" / "01" / "tra_1.json", true},
      {"root with a trailing slash", root.string() + "/", root / "a.json", true},
      {"the root itself", root, root, false},
      {"sibling sharing the name's start", root, dir.path() / "worm-other" / "a.json", false},
      {"dot-dot out of the root", root, root / ".." / "worm-other" / "a.json", false},
      {"dot-dot that stays inside", root, root / "team-reports" / ".." / "a.json", true},
      {"symbolic link leading out", root, root / "escape" / "a.json", false},
      {"root reached through a link", dir.path() / "alias", root / "team-reports" / "x", true},
      {"parent of the root", root, dir.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_is_inside(c.root, c.target), c.inside);
  }
}

TEST(WriteOnceFiles, PrivateDirectoriesKeepExistingOnes) {
  TempDir dir;
  const auto existing = dir.path() / "existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  create_private_directories(existing / "new" / "deeper");
  EXPECT_EQ(file_mode(existing), 0755u);
  EXPECT_EQ(file_mode(existing / "new"), 0700u);
  EXPECT_EQ(file_mode(existing / "new" / "deeper"), 0700u);
  EXPECT_NO_THROW(create_private_directories(existing / "new" / "deeper"));
  EXPECT_NO_THROW(create_private_directories(existing / "new" / "deeper/"));

  const auto relative_base = dir.path() / "rel";
  ASSERT_EQ(::mkdir(relative_base.c_str(), 0700), 0);
  const auto cwd = fs::current_path();
  fs::current_path(relative_base);
  EXPECT_NO_THROW(create_private_directories("x/y"));
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_directory(relative_base / "x" / "y"));

  { std::ofstream(dir.path() / "file") << "x"; }
  EXPECT_THROW(create_private_directories(dir.path() / "file"), InternalError);
  EXPECT_THROW(create_private_directories(dir.path() / "file" / "sub"), InternalError);
}

}  // namespace
}  // namespace tessaron::relay::store
