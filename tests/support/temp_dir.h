// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away. For tests.

#ifndef OMBREL_TESTS_SUPPORT_TEMP_DIR_H_
#define OMBREL_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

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
