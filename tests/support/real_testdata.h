// Where the real documents written by others live, for tests.
//
// The build points OMBREL_REAL_TESTDATA at ../shared/testdata/real beside the
// project root; a checkout elsewhere (a git worktree) sets the environment
// variable of the same name instead. Tests skip when the folder is missing.

#ifndef OMBREL_TESTS_SUPPORT_REAL_TESTDATA_H_
#define OMBREL_TESTS_SUPPORT_REAL_TESTDATA_H_

#include <cstdlib>
#include <filesystem>

namespace ombrel {

// The folder `sub` of the real test documents (it may not exist).
inline std::filesystem::path real_testdata_dir(const char* sub) {
  const char* env = std::getenv("OMBREL_REAL_TESTDATA");
  const std::filesystem::path root = (env != nullptr && *env != '\0') ? env : OMBREL_REAL_TESTDATA;
  return root / sub;
}

}  // namespace ombrel

#endif  // OMBREL_TESTS_SUPPORT_REAL_TESTDATA_H_
