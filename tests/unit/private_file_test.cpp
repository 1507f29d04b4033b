// Atomic private file writes: mode 0600, whole replacement, no leftovers,
// and a failed write that keeps the earlier file.

#include "ombrel/core/private_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

int entries(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(PrivateFileTest, WritesMode0600AndReplacesWhole) {
  test::TempDir dir;
  std::string path = dir.file("sub/.env");
  std::string error;
  ASSERT_TRUE(write_private_file(path, "A=1\n", &error)) << error;
  ASSERT_TRUE(write_private_file(path, "B=2\n", &error)) << error;
  EXPECT_EQ("B=2\n", test::read_file(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1, entries(dir.path() / "sub")) << "no temporary file left";
}

TEST(PrivateFileTest, FailedWriteKeepsTheEarlierFile) {
  test::TempDir dir;
  std::string path = dir.file("key.pem");
  std::string error;
  ASSERT_TRUE(write_private_file(path, "old", &error));
  // A folder in the way of the rename: the write fails, nothing changes.
  fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_FALSE(write_private_file(blocked.string(), "new", &error));
  EXPECT_NE(std::string::npos, error.find(blocked.string())) << error;
  EXPECT_EQ(std::string::npos, error.find("new"));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ("old", test::read_file(path));
  EXPECT_EQ(2, entries(dir.path())) << "no temporary file left";
}

}  // namespace
// The data folder is made for its owner only; one that exists (chosen by
// the user) keeps its mode.
TEST(PrivateFolderTest, NewFolderIsOwnerOnlyAndExistingOneStays) {
  test::TempDir dir;
  const std::string made = dir.file("share/com.ombrelsearch.app");
  std::string error;
  ASSERT_TRUE(create_private_folder(made, &error)) << error;
  struct stat st {};
  ASSERT_EQ(0, stat(made.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  const std::string existing = dir.file("mine");
  ASSERT_EQ(0, mkdir(existing.c_str(), 0755));
  ASSERT_TRUE(create_private_folder(existing, &error)) << error;
  ASSERT_EQ(0, stat(existing.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777u);
  test::write_file(dir.file("plain"), "x");
  EXPECT_FALSE(create_private_folder(dir.file("plain"), &error));
}

// Folders and files left open to others are brought to the owner only;
// what is missing, or a symbolic link, is left alone.
TEST(PrivateFolderTest, MakeOwnerOnlyRestrictsFoldersAndFiles) {
  test::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0755));
  test::write_file(dir.file("file"), "x");
  ASSERT_EQ(0, chmod(dir.file("file").c_str(), 0644));
  test::write_file(dir.file("target"), "x");
  ASSERT_EQ(0, chmod(dir.file("target").c_str(), 0644));
  ASSERT_EQ(0, symlink(dir.file("target").c_str(), dir.file("link").c_str()));
  struct Case {
    const char* name;
    const char* examined;  // whose mode is checked after
    unsigned want;
  };
  const Case cases[] = {
      {"folder", "folder", 0700},
      {"file", "file", 0600},
      {"link", "target", 0644},
      {"missing", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(make_owner_only(dir.file(c.name), &error)) << c.name << ": " << error;
    if (c.examined == nullptr) continue;
    struct stat st {};
    ASSERT_EQ(0, stat(dir.file(c.examined).c_str(), &st)) << c.name;
    EXPECT_EQ(c.want, st.st_mode & 0777u) << c.name;
  }
}

}  // namespace ombrel
