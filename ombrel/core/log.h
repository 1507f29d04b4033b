// Process-wide log: one rotating file plus a bare copy on standard error.
//
// Every message of level INFO or above from any thread reaches the file (when
// one is open) and standard error; debug messages are dropped. Lines in the
// file read "2026-12-15 10:17:36,123 INFO ombrel: message". The file is
// rolled over before a line is written when it is not empty and its size plus
// that line would reach the rotation limit; backups are the file name with
// ".1" (newest), ".2" and ".3". All functions are safe to call from any thread.

#ifndef OMBREL_CORE_LOG_H_
#define OMBREL_CORE_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// Logger names used across the process.
inline constexpr const char* kLogService = "ombrel";
inline constexpr const char* kLogEmbeddings = "ombrel.cohere";
inline constexpr const char* kLogObjectStore = "ombrel.r2";

inline constexpr std::uint64_t kLogRotateBytes = 5242880;
inline constexpr int kLogBackups = 3;

// Opens (appending) the log file at `path`. Until it is called, or when the
// file cannot be opened, messages go to standard error only. Returns false
// when the file cannot be opened (a folder, no write permission), setting
// *error (when not null) to "cannot open the log file <path>: <reason>".
bool open_log_file(const std::string& path,
                   std::uint64_t rotate_bytes = kLogRotateBytes,
                   std::string* error = nullptr);

// Closes the log file; later messages reach standard error only.
void close_log_file();

// Writes one message at `level` for `logger`.
void log_message(LogLevel level, std::string_view logger, std::string_view message);

inline void log_info(std::string_view logger, std::string_view message) {
  log_message(LogLevel::kInfo, logger, message);
}
inline void log_warning(std::string_view logger, std::string_view message) {
  log_message(LogLevel::kWarning, logger, message);
}
inline void log_error(std::string_view logger, std::string_view message) {
  log_message(LogLevel::kError, logger, message);
}

// Formats a log line's time stamp: local "YYYY-MM-DD HH:MM:SS,mmm".
std::string log_time_stamp();

}  // namespace ombrel

#endif  // OMBREL_CORE_LOG_H_
