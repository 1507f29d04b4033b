// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away. For tests.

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

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // str() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing folders.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace ombrel::testing

// Both namespaces name the test helpers.
namespace ombrel::test {
using ombrel::testing::read_file;
using ombrel::testing::TempDir;
using ombrel::testing::write_file;
}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_TEMP_DIR_H_
