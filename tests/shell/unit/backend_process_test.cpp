/*
 * Unit tests for the backend launcher. The environment, path and data-folder helpers are checked
 * as pure functions, and spawn_program failures are checked against the system error text.
 * start_backend runs against a shell script written at the backend path, which records its
 * argument count, working folder and environment into the file named by RECORD and then sleeps.
 * The test reads the child PID from captured stdout and checks that stop_backend kills and reaps
 * that process. TempDir gives each test its own folder and removes it afterwards.
 */
#include "shell/src/backend_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace ombrel::shell {
namespace {
namespace fs = std::filesystem;

// Owns a unique folder under /tmp made by mkdtemp and deletes it, with everything inside, when
// destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/ombrel-shell-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Giving the root owner_all first lets remove_all enter it even if a test changed its mode;
    // the error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary ofstream closes at the end of its statement, so the text is on disk before the
// mode is applied; a mode without owner write therefore does not block the write.
void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

// Polls every 20 ms, at most 3000 times, and returns whether the file exists at the end.
bool wait_for_file(const fs::path& p) {
  // A minute at most: the limit only catches a hang.
  for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(p);
}

// The expectation shows that only exact names are replaced (OMBREL_DB_PATH_X survives), that kept
// entries keep their order, and that the three new variables follow them in a fixed order.
TEST(BackendEnvironmentTest, AddsTheThreeVariablesAndReplacesOldOnes) {
  std::vector<std::string> env = backend_environment(
      {"PATH=/bin", "OMBREL_DB_PATH=/old.db", "OMBREL_DB_PATH_X=kept", "OMBREL_PARENT_PID=1"}, "/d/ombrel.db",
      "/r/static", 4242);
  std::vector<std::string> want = {"PATH=/bin", "OMBREL_DB_PATH_X=kept", "OMBREL_DB_PATH=/d/ombrel.db",
                                   "OMBREL_STATIC_DIR=/r/static", "OMBREL_PARENT_PID=4242"};
  EXPECT_EQ(want, env);
}

TEST(BackendPathsTest, FromTheTwoFolders) {
  EXPECT_EQ("/res/binaries/ombrel-backend", backend_program_path("/res"));
  EXPECT_EQ("/res/static", static_dir_path("/res"));
  EXPECT_EQ("/data/ombrel.db", database_path("/data"));
}

// Each case gives the XDG data home, HOME and the passwd home. The first absolute one wins, and
// empty or relative values are skipped. An XDG folder gets the app id directly, while a home gets
// .local/share plus the app id. A trailing slash on the passwd home does not double the separator.
// With no absolute folder the result is nullopt.
TEST(AppDataDirTest, FirstAbsoluteFolderDecidesAndNoneIsNotFound) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* passwd;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/home/p", "/x/data/com.ombrelsearch.app"},
      {"", "/home/u", "/home/p", "/home/u/.local/share/com.ombrelsearch.app"},
      {"relative/data", "/home/u", "", "/home/u/.local/share/com.ombrelsearch.app"},
      {"", "", "/home/p", "/home/p/.local/share/com.ombrelsearch.app"},
      {"", "relative", "/home/p/", "/home/p/.local/share/com.ombrelsearch.app"},
      {"", "", "", std::nullopt},
      {".", ".", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, app_data_dir_from(c.xdg, c.home, c.passwd)) << c.xdg << "|" << c.home << "|" << c.passwd;
  }
}

// spawn_program starts nothing, returns false and puts the OS message for the failed start into
// error.
TEST(SpawnProgramTest, MissingProgramIsAFailureWithTheSystemText) {
  std::string error;
  EXPECT_FALSE(spawn_program("/nonexistent/ombrel-backend", {}, &error));
  EXPECT_EQ("No such file or directory", error);
}

// The file has only owner read and write and no execute bit, so starting it fails with the
// permission error.
TEST(SpawnProgramTest, FileWithoutRunPermissionIsAFailure) {
  TempDir dir;
  write_file(dir.path() / "prog", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  std::string error;
  EXPECT_FALSE(spawn_program((dir.path() / "prog").string(), {}, &error));
  EXPECT_EQ("Permission denied", error);
}

// A stand-in backend that records what it was started with.
fs::path make_standin(const fs::path& res, fs::perms mode) {
  // The script writes RECORD.tmp and then renames it to RECORD, so wait_for_file never sees a
  // half-written record. exec sleep 60 keeps the same PID alive for stop_backend to kill.
  fs::path prog = res / "binaries" / "ombrel-backend";
  write_file(prog,
             "#!/bin/sh\n"
             "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; echo \"db=$OMBREL_DB_PATH\"; "
             "echo \"static=$OMBREL_STATIC_DIR\"; echo \"parent=$OMBREL_PARENT_PID\"; } > \"$RECORD.tmp\"\n"
             "mv \"$RECORD.tmp\" \"$RECORD\"\n"
             "exec sleep 60\n",
             mode);
  return prog;
}

// The script is created without any execute bit, and the test expects start_backend to set it to
// 0755 before spawning it.
TEST(StartBackendTest, StartsWithTheEnvironmentAndStopKillsAndReaps) {
  TempDir dir;
  fs::path res = dir.path() / "res", data = dir.path() / "data" / "com.ombrelsearch.app";
  fs::path prog = make_standin(res, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::path record = dir.path() / "record";
  // RECORD is set in this process so the child inherits it through the environment start_backend
  // builds; it is unset as soon as the start returns.
  setenv("RECORD", record.c_str(), 1);

  BackendProcess state;
  int notified = 0;
  testing::internal::CaptureStdout();
  // notified counts error callbacks, and a successful start must make none.
  start_backend({data.string(), res.string()}, &state, [&](const std::string&) { ++notified; });
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("RECORD");

  EXPECT_EQ(0, notified);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(fs::perms(0755), fs::status(prog).permissions() & fs::perms::mask);
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ("args=0\ncwd=" + fs::current_path().string() + "\ndb=" + (data / "ombrel.db").string() +
                "\nstatic=" + (res / "static").string() + "\nparent=" + std::to_string(getpid()) + "\n",
            read_file(record));
  std::string head = "Starting backend:\n  Backend binary: " + prog.string() + "\n  Database: " +
                     (data / "ombrel.db").string() + "\n  App data dir: " + data.string() +
                     "\nBackend started successfully with PID: ";
  ASSERT_EQ(0u, out.find(head)) << out;
  // The PID is the number right after the header; stol stops at the newline that follows it.
  pid_t pid = static_cast<pid_t>(std::stol(out.substr(head.size())));
  EXPECT_NE(std::string::npos, out.find("\nBackend initialization complete\n"));
  // Signal 0 only checks that the process exists and sends nothing.
  EXPECT_EQ(0, kill(pid, 0));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(stop_backend(&state));
  EXPECT_EQ("Backend process terminated\n", testing::internal::GetCapturedStdout());
  // Reaped: no zombie left under this process.
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  // A second close request finds nothing to stop.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(stop_backend(&state));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// The cases fail at different steps: no data folder, a data path under a regular file (so creating
// it fails with ENOTDIR), no resource folder, and no backend program. Each case must produce
// exactly one callback, the same line on stderr, no start message, and a state that stop_backend
// finds empty.
TEST(StartBackendTest, FailuresAreReportedOnceAndNothingStarts) {
  TempDir dir;
  fs::path blocker = dir.path() / "file";
  write_file(blocker, "", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    ShellLocations where;
    std::string reason;
  };
  const Case cases[] = {
      {{std::nullopt, (dir.path() / "res").string()}, "Failed to get app data directory"},
      {{(blocker / "sub").string(), (dir.path() / "res").string()},
       "Failed to create app data directory: Not a directory"},
      {{(dir.path() / "data").string(), std::nullopt}, "Failed to get resource directory"},
      {{(dir.path() / "data").string(), (dir.path() / "res").string()}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    BackendProcess state;
    std::vector<std::string> bodies;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    start_backend(c.where, &state, [&](const std::string& body) { bodies.push_back(body); });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = "Failed to start backend: " + c.reason;
    EXPECT_EQ(std::vector<std::string>{text}, bodies) << c.reason;
    EXPECT_EQ(text + "\n", err) << c.reason;
    EXPECT_EQ(std::string::npos, out.find("Backend started")) << c.reason;
    EXPECT_FALSE(stop_backend(&state)) << c.reason;
  }
}

// Each case gives a command name, a data folder, whether it succeeds, and the expected value or
// error. Values are JSON text, so paths come back quoted. An unknown name, even an empty one,
// gives "command <name> not found".
TEST(NativeCommandsTest, ResultsAndErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> dir;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"get_app_data_dir", "/d/com.ombrelsearch.app", true, "\"/d/com.ombrelsearch.app\""},
      {"get_db_path", "/d/com.ombrelsearch.app", true, "\"/d/com.ombrelsearch.app/ombrel.db\""},
      {"get_db_path", std::nullopt, false, "Failed to get app data directory"},
      {"get_app_data_dir", std::nullopt, false, "Failed to get app data directory"},
      {"run_program", "/d", false, "command run_program not found"},
      {"", "/d", false, "command  not found"},
      // A folder name that is no UTF-8 still gives valid JSON text.
      {"get_app_data_dir", std::string("/d/\xff"), true, "\"/d/\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    CommandResult r = run_immediate_command(c.name, c.dir);
    EXPECT_EQ(c.ok, r.ok) << c.name;
    EXPECT_EQ(c.text, c.ok ? r.value : r.error) << c.name;
  }
}

// get_db_path only builds the path under the folder and must not create the folder.
TEST(NativeCommandsTest, DbPathCreatesNoFolder) {
  TempDir dir;
  fs::path data = dir.path() / "com.ombrelsearch.app";
  EXPECT_TRUE(run_immediate_command("get_db_path", data.string()).ok);
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace ombrel::shell
