// Rotating log file and bare standard-error copy.

#include "ombrel/core/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace ombrel {
namespace {

// Every field is guarded by `mutex`. `size` counts the bytes in the current file: it is read from
// the file's end when the file is opened and grows with each line, so rotation needs no stat per
// message.
struct LogState {
  std::mutex mutex;
  std::FILE* file = nullptr;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t rotate_bytes = kLogRotateBytes;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: threads may log at exit
  return *s;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// A new log file is the owner's only (0600), as the library it reports on.
std::FILE* open_append(const std::string& path, std::uint64_t* size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  // Seeking to the end gives the size of an existing file. A reopened file of 4000 bytes starts at
  // size 4000 and so rotates at the same limit.
  std::fseek(f, 0, SEEK_END);
  long end = std::ftell(f);
  *size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  return f;
}

// Moves ".2" to ".3", ".1" to ".2", the file to ".1" and opens a new file.
// REQUIRES: the state's mutex is held.
void roll_over(LogState& s) {
  // Rename failures are ignored. If the reopen fails, `file` stays null and later messages reach
  // standard error only, until open_log_file succeeds.
  std::fclose(s.file);
  s.file = nullptr;
  // With kLogBackups at 3, ".3" is removed, then ".2" becomes ".3" and ".1" becomes ".2".
  std::string last = s.path + "." + std::to_string(kLogBackups);
  std::remove(last.c_str());
  for (int i = kLogBackups - 1; i >= 1; --i) {
    std::string from = s.path + "." + std::to_string(i);
    std::string to = s.path + "." + std::to_string(i + 1);
    std::rename(from.c_str(), to.c_str());
  }
  std::rename(s.path.c_str(), (s.path + ".1").c_str());
  s.file = open_append(s.path, &s.size);
}

}  // namespace

std::string log_time_stamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // Milliseconds are appended after the 19 characters that strftime wrote; a tv_usec of 123456
  // gives ",123".
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

bool open_log_file(const std::string& path, std::uint64_t rotate_bytes, std::string* error) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A second call replaces the open file and the rotation limit, also for the same path.
  if (s.file != nullptr) std::fclose(s.file);
  s.path = path;
  s.rotate_bytes = rotate_bytes;
  // Cleared so that an open failing without setting errno reports "unknown reason".
  errno = 0;
  s.file = open_append(path, &s.size);
  if (s.file == nullptr && error != nullptr) {
    *error = "cannot open the log file " + path + ": " +
             (errno != 0 ? std::strerror(errno) : "unknown reason");
  }
  return s.file != nullptr;
}

void close_log_file() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
}

void log_message(LogLevel level, std::string_view logger, std::string_view message) {
  // Debug messages are dropped before any formatting or locking.
  if (level == LogLevel::kDebug) return;
  std::string line = log_time_stamp();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line.append(logger.data(), logger.size());
  line += ": ";
  line.append(message.data(), message.size());
  line += '\n';

  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Standard error gets only the bare message text. The writes happen under the same lock, so
  // lines from different threads do not interleave.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (s.file == nullptr) return;
  // With a limit of 5242880, a size of 5242800 and a 100-byte line, 5242900 reaches the limit, so
  // the file is rolled first and the line goes to the new file. Because `s.size > 0` is required,
  // an empty file takes even a line longer than the limit instead of rolling over again.
  if (s.size > 0 && s.size + line.size() >= s.rotate_bytes) {
    roll_over(s);
    if (s.file == nullptr) return;
  }
  std::fwrite(line.data(), 1, line.size(), s.file);
  std::fflush(s.file);
  s.size += line.size();
}

}  // namespace ombrel
