// A temporary folder removed with everything in it when the object goes.

#ifndef OMBREL_TESTS_SUPPORT_TEMP_DIR_H_
#define OMBREL_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace ombrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing folders.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace ombrel::testing

// The same folder with a filesystem path, as the outside-call tests use it.
namespace ombrel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_TEMP_DIR_H_
