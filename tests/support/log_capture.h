// Captures the process log in a file of its own while it lives.

#ifndef OMBREL_TESTS_SUPPORT_LOG_CAPTURE_H_
#define OMBREL_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <fstream>
#include <sstream>
#include <string>

#include "ombrel/core/log.h"
#include "tests/support/temp_dir.h"

namespace ombrel::test {

class LogCapture {
 public:
  LogCapture() : path_((dir_.path() / "ombrel.log").string()) { open_log_file(path_); }
  ~LogCapture() { close_log_file(); }
  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_LOG_CAPTURE_H_
