// The memory of a process as /proc/<pid>/status reports it: by default this
// test process (the app under test runs in it), or a child a benchmark
// measures from outside.

#ifndef OMBREL_TESTS_SUPPORT_PROCESS_MEMORY_H_
#define OMBREL_TESTS_SUPPORT_PROCESS_MEMORY_H_

#include <sys/types.h>

#include <fstream>
#include <string>

namespace ombrel::test {

inline std::string proc_dir(pid_t pid) {
  return pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
}

// The value of the status line `field` ("VmRSS", "VmHWM") of process `pid`
// (0: this one), in MB; -1 when there is none.
inline double process_status_mb(const std::string& field, pid_t pid = 0) {
  std::ifstream in(proc_dir(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// Starts the peak (VmHWM) of process `pid` (0: this one) again from its
// present resident size; false when the kernel did not take it.
inline bool reset_peak_resident(pid_t pid = 0) {
  std::ofstream out(proc_dir(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_PROCESS_MEMORY_H_
