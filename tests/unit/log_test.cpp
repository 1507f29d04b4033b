// The rotating log file.

#include "ombrel/core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/temp_dir.h"

namespace ombrel {
namespace {

using testing::read_file;
using testing::TempDir;

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory. TearDown closes the log file so the next
// open_log_file starts from no open log.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { close_log_file(); }
  TempDir dir;
  std::string path = dir.file("ombrel.log");
};

TEST_F(LogTest, LineFormat) {
  ASSERT_TRUE(open_log_file(path));
  log_info(kLogService, "Started");
  log_warning(kLogEmbeddings, "slow");
  log_error(kLogObjectStore, "failed");
  // Debug messages are not written, so only the three lines above match.
  log_message(LogLevel::kDebug, kLogService, "dropped");
  const std::string text = read_file(path);
  // Each line is a time stamp with comma-separated milliseconds, the level name, the logger name,
  // the message and a newline.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO ombrel: Started|WARNING ombrel\.cohere: slow|ERROR ombrel\.r2: failed)\n)");
  auto begin = std::sregex_iterator(text.begin(), text.end(), line);
  EXPECT_EQ(3, std::distance(begin, std::sregex_iterator()));
  EXPECT_EQ(std::string::npos, text.find("dropped"));
}

TEST_F(LogTest, RollsOverBeforeReachingTheLimit) {
  // Each line is 23 (time stamp) + " INFO ombrel: " (14) + 10 + "\n" = 48 bytes.
  const std::uint64_t line = 48;
  // The limit is 3 × 48 + 1 = 145. Three lines (144 bytes) stay in one file, and a fourth would
  // reach 192 ≥ 145, so the rollover happens before it is written.
  ASSERT_TRUE(open_log_file(path, 3 * line + 1));
  for (int i = 0; i < 3; ++i) log_info(kLogService, "0123456789");
  EXPECT_EQ(3 * line, fs::file_size(path));
  EXPECT_FALSE(fs::exists(path + ".1"));
  log_info(kLogService, "0123456789");  // 4 * 48 >= limit: rolled first
  EXPECT_EQ(line, fs::file_size(path));
  EXPECT_EQ(3 * line, fs::file_size(path + ".1"));
}

TEST_F(LogTest, KeepsExactlyThreeBackupsNewestFirst) {
  // Each line is 23 + 14 + 25 + 1 = 63 bytes, over the 60-byte limit. So every write after the
  // first rolls over, and of the six messages only the newest four survive.
  ASSERT_TRUE(open_log_file(path, 60));
  for (int i = 0; i < 6; ++i) log_info(kLogService, "message " + std::to_string(i) + "-padding-padding");
  EXPECT_NE(std::string::npos, read_file(path).find("message 5"));
  EXPECT_NE(std::string::npos, read_file(path + ".1").find("message 4"));
  EXPECT_NE(std::string::npos, read_file(path + ".2").find("message 3"));
  EXPECT_NE(std::string::npos, read_file(path + ".3").find("message 2"));
  EXPECT_FALSE(fs::exists(path + ".4"));
}

TEST_F(LogTest, RealLimitAfterFourRollovers) {
  ASSERT_TRUE(open_log_file(path));
  const std::string message(1023, 'x');
  // Each line is a little over 1 KiB; 5 files' worth makes four rollovers.
  const int per_file = static_cast<int>(kLogRotateBytes / (message.size() + 39)) + 1;
  for (int i = 0; i < per_file * 4 + 10; ++i) log_info(kLogService, message);
  for (const char* suffix : {".1", ".2", ".3"}) {
    ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
    EXPECT_LT(fs::file_size(path + suffix), kLogRotateBytes) << suffix;
  }
  EXPECT_FALSE(fs::exists(path + ".4"));
}

}  // namespace
}  // namespace ombrel
