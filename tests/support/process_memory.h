// The memory of this test process (the app under test runs in it), as
// /proc/self/status reports it.

#ifndef OMBREL_TESTS_SUPPORT_PROCESS_MEMORY_H_
#define OMBREL_TESTS_SUPPORT_PROCESS_MEMORY_H_

#include <fstream>
#include <string>

namespace ombrel::test {

// The value of the status line `field` ("VmRSS", "VmHWM"), in MB; -1 when
// there is none.
inline double process_status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// Starts the peak (VmHWM) again from the present resident size.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_PROCESS_MEMORY_H_
