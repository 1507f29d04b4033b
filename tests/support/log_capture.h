// Captures the process log in a file while the object lives, for tests that
// check log lines. Only one may live at a time (the log is process-wide).

#ifndef OMBREL_TESTS_SUPPORT_LOG_CAPTURE_H_
#define OMBREL_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>

#include "ombrel/core/log.h"
#include "tests/support/temp_dir.h"

namespace ombrel::testing {

class LogCapture {
 public:
  LogCapture() : path_(dir_.file("ombrel.log")) { open_log_file(path_); }
  ~LogCapture() { close_log_file(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const { return read_file(path_); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace ombrel::testing

namespace ombrel::test {
using ombrel::testing::LogCapture;
}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_LOG_CAPTURE_H_
