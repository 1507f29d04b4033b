#include "ombrel/core/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ombrel {
namespace {

std::string make_temp_dir() {
  char tmpl[] = "/tmp/ombrel-subprocess-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  return dir ? dir : "";
}

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

TEST(RunProcessTest, CapturesOutputAndStatus) {
  ProcessResult r = run_process({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(describe_failure(r), "exit status 3: err");
}

TEST(RunProcessTest, ArgumentsAreNotReadByAShell) {
  ProcessResult r = run_process({"printf", "%s", "a b; echo $HOME `id`"});
  ASSERT_TRUE(r.ok()) << describe_failure(r);
  EXPECT_EQ(r.out, "a b; echo $HOME `id`");
}

TEST(RunProcessTest, LargeOutputOnBothStreams) {
  // More than a pipe buffer on each stream at once must not dead-lock.
  ProcessResult r = run_process(
      {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok()) << describe_failure(r);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(RunProcessTest, TimeOutKillsTheWholeGroup) {
  std::string dir = make_temp_dir();
  std::string pid_file = dir + "/child.pid";
  // The shell starts a child of its own; both must be gone after the call.
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  ProcessResult r =
      run_process({"sh", "-c", "sleep 120 & echo $! > " + pid_file + "; wait"}, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(took, std::chrono::seconds(60));  // ended by the time-out, not by the sleep
  EXPECT_EQ(describe_failure(r, options), "timed out after 300 ms");
  std::ifstream in(pid_file);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // The grandchild is killed with the group (it may linger as a zombie of
  // init for a moment, which kill(0) still sees; wait for that, a minute at
  // most).
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = kill(child, 0) != 0;
    if (!gone) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string pid, name, state;
      stat >> pid >> name >> state;
      gone = state == "Z" || state.empty();
    }
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
  std::system(("rm -rf " + dir).c_str());
}

TEST(RunProcessTest, MissingProgramIsNotStarted) {
  ProcessOptions options;
  options.search_path = "/nonexistent-dir";
  ProcessResult r = run_process({"sh", "-c", "true"}, options);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(describe_failure(r, options), "program not found: sh");
}

TEST(FindProgramTest, SearchesTheGivenPathOnly) {
  std::string dir = make_temp_dir();
  write_script(dir + "/tool", "exit 0");
  std::ofstream(dir + "/plain") << "not executable";
  EXPECT_EQ(find_program("tool", "/nonexistent:" + dir), dir + "/tool");
  EXPECT_EQ(find_program("tool", "/nonexistent"), "");
  EXPECT_EQ(find_program("plain", dir), "");
  EXPECT_EQ(find_program(dir + "/tool", ""), dir + "/tool");
  EXPECT_EQ(find_program("", dir), "");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace ombrel
