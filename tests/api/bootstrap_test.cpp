// First-launch download against the loopback worker peer over TLS, the
// progress routes, and the merge of config.env into .env.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ombrel/core/sqlite.h"
#include "service/bootstrap.h"
#include "service/db/migrations.h"
#include "service/db/schema.h"
#include "tests/support/api_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using service::bootstrap_state;
using service::BootstrapProgress;
using test::WorkerPeer;
using test::WorkerPeerOptions;

// Reads the whole file in binary mode, so the byte-for-byte checks below see carriage returns and
// any non-text bytes exactly as stored.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps "\r\n" as written, and the default open mode truncates any existing file, so a
// shorter text fully replaces a longer one.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A small library copy, one self-contained file as a server hands it out,
// whose settings row `copy_marker` names `label`.
std::string make_copy(const TempDir& dir, const std::string& name, const std::string& label) {
  // The file is removed first because the same name is built more than once (the loop below
  // remakes lib/ombrel.db), so the migration always starts from an empty database.
  std::string path = dir.file(name);
  fs::remove(path);
  service::_migrate_db(path, nullptr, false);
  Database db(path);
  db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('copy_marker', ?1)", label);
  db.commit();
  // Leaving write-ahead logging puts the copy's whole content into the single file, so the peer
  // serves one file and read_text compares one file.
  db.exec("PRAGMA journal_mode=DELETE");
  return path;
}

// Gives an empty string when the settings row is absent, so a library not made by make_copy never
// matches "latest", "seed" or "old".
std::string marker_of(const std::string& db_path) {
  Database db(db_path);
  Statement st = db.prepare("SELECT value FROM settings WHERE key = 'copy_marker'");
  return st.step() ? st.get_text(0) : "";
}

// Runs `sql` on the copy at `path` and commits.
void change_copy(const std::string& path, const std::string& sql) {
  Database db(path);
  db.exec(sql);
  db.commit();
}

// Sets a variable for the life of the object.
class ScopedEnv {
 public:
  // The earlier value is kept so the destructor can put it back; without it, a variable set before
  // the test would be removed afterwards. Only the pointer to name is stored, so it must outlive
  // the object; every caller here passes a string literal.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class BootstrapDownloadTest : public ::testing::Test {
 protected:
  // Each call builds a new peer serving whatever files latest and seed name at that moment, so a
  // test that changes latest must do so before calling. The extra arguments follow the two file
  // options, and register_device false leaves the device unknown to the peer.
  void start_peer(std::vector<std::string> extra, bool register_device = true,
                  std::vector<test::HeldCall> held = {}) {
    WorkerPeerOptions o;
    o.extra_args = {"--latest-db", latest, "--seed-db", seed};
    o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
    o.held = std::move(held);
    peer = std::make_unique<WorkerPeer>(o);
    ASSERT_TRUE(peer->started());
    if (register_device) peer->register_device("reader@example.org");
    // The URL carries two trailing slashes, yet the checks on requests_to("/db/latest") show the
    // download still arrives at the plain path. These two variables are set directly rather than
    // through ScopedEnv, which is why TearDown clears them.
    setenv("OMBREL_WORKER_URL", (peer->base_url() + "//").c_str(), 1);
    setenv("OMBREL_APP_TOKEN", "app-secret", 1);
  }
  void TearDown() override {
    unsetenv("OMBREL_WORKER_URL");
    unsetenv("OMBREL_APP_TOKEN");
  }
  // bootstrap_state is process-wide, so it is reset before each test, and again inside tests that
  // call run more than once. OMBREL_DB_PATH points into a lib directory that does not exist yet;
  // tests that need an old library create it themselves.
  void SetUp() override {
    bootstrap_state().update(BootstrapProgress());
    latest = make_copy(dir, "latest.db", "latest");
    seed = make_copy(dir, "seed.db", "seed");
    db_path = (dir.path() / "lib" / "ombrel.db").string();
    env.push_back(std::make_unique<ScopedEnv>("OMBREL_DB_PATH", db_path));
  }
  // Runs the launch-time bootstrap on this thread, so its outcome is already in bootstrap_state
  // and the log when it returns.
  void run() { service::_bootstrap_db(service::ServiceContext{}); }

  TempDir dir;
  std::string latest, seed, db_path;
  std::unique_ptr<WorkerPeer> peer;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  test::LogCapture log;
};

TEST_F(BootstrapDownloadTest, LatestCopyReplacesMissingLibrary) {
  start_peer({});
  run();
  EXPECT_EQ(marker_of(db_path), "latest");
  BootstrapProgress p = bootstrap_state().snapshot();
  EXPECT_TRUE(p.done);
  EXPECT_FALSE(p.active);
  EXPECT_EQ(p.error, "");
  // Progress counts the served file's bytes, and total equals downloaded once the download is
  // done.
  EXPECT_EQ(p.downloaded, static_cast<std::int64_t>(fs::file_size(latest)));
  EXPECT_EQ(p.total, p.downloaded);
  auto calls = peer->requests_to("/db/latest");
  ASSERT_EQ(calls.size(), 1u);
  // The bundle-only setting: no client certificate goes with the download.
  EXPECT_TRUE(calls[0]["client_subject"].is_null());
  // The log gives decimal megabytes with one decimal place: a 2,457,600-byte copy would read "2.5
  // MB".
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(fs::file_size(latest)) / 1000000.0);
  EXPECT_NE(log.text().find(std::string("_bootstrap_db: downloaded ") + mb + " MB from /db/latest"),
            std::string::npos) << log.text();
}

// A library of exactly 1,000,000 bytes counts as replaceable; one byte more and the existing file
// is kept.
TEST_F(BootstrapDownloadTest, SizeRuleReplacesExactlyOneMillionBytesOnly) {
  start_peer({});
  fs::create_directories(fs::path(db_path).parent_path());
  write_text(db_path, std::string(1000000, 'x'));
  run();
  EXPECT_EQ(marker_of(db_path), "latest");

  write_text(db_path, std::string(1000001, 'x'));
  // The first run left done set, so the state is reset to show the second run's own result.
  bootstrap_state().update(BootstrapProgress());
  run();
  EXPECT_EQ(fs::file_size(db_path), 1000001u);
  // done stays false and the request count stays at one: the 1,000,001-byte library caused no
  // second download.
  EXPECT_FALSE(bootstrap_state().snapshot().done);
  EXPECT_EQ(peer->requests_to("/db/latest").size(), 1u);
}

TEST_F(BootstrapDownloadTest, NotFoundLatestFallsBackToSeed) {
  // A 404 on the latest copy makes the seed the source, and no error remains afterwards.
  start_peer({"--fail", "/db/latest:404"});
  run();
  EXPECT_EQ(marker_of(db_path), "seed");
  BootstrapProgress p = bootstrap_state().snapshot();
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.error, "");
}

TEST_F(BootstrapDownloadTest, BothFailingLeavesLibraryByteForByte) {
  start_peer({"--fail", "/db/latest:500", "--fail", "/db/seed:500"});
  fs::create_directories(fs::path(db_path).parent_path());
  make_copy(dir, "lib/ombrel.db", "old");
  const std::string before = read_text(db_path);
  run();
  EXPECT_EQ(read_text(db_path), before);
  BootstrapProgress p = bootstrap_state().snapshot();
  EXPECT_EQ(p.error, "Download failed from all endpoints");
  EXPECT_FALSE(p.active);
  EXPECT_FALSE(p.done);
  // Plain HTTP error statuses leave no "failed on" line, unlike the cut and timed-out downloads in
  // the tests below.
  EXPECT_EQ(log.text().find("failed on"), std::string::npos);
}

// The peer holds both copies past the short wait and never lets them go:
// the latest one times out, the seed is asked for next, and times out too.
TEST_F(BootstrapDownloadTest, TimedOutLatestFallsBackToSeed) {
  // One second of waiting keeps the test short; both held requests outlast it.
  ScopedEnv wait("OMBREL_BOOTSTRAP_WAIT_SECONDS", "1");
  start_peer({}, true, {{"/db/latest"}, {"/db/seed"}});
  run();
  // Confirms the seed was asked for at all, after the latest copy had timed out.
  EXPECT_TRUE(peer->wait_held("/db/seed"));
  EXPECT_FALSE(fs::exists(db_path));
  BootstrapProgress p = bootstrap_state().snapshot();
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.error, "Download failed from all endpoints");
  const std::string text = log.text();
  // The seed's failure must be logged after the latest one's, so the second search starts from the
  // first one's position.
  const size_t latest_failed = text.find("_bootstrap_db: failed on /db/latest: ");
  ASSERT_NE(latest_failed, std::string::npos) << text;
  EXPECT_NE(text.find("_bootstrap_db: failed on /db/seed: ", latest_failed), std::string::npos)
      << text;
}

// A latest copy that fails on the way (cut short) gives way to the seed.
TEST_F(BootstrapDownloadTest, FailedLatestFallsBackToSeed) {
  // The peer cuts the latest copy off after 2048 bytes.
  start_peer({"--cut", "/db/latest:2048"});
  run();
  EXPECT_EQ(marker_of(db_path), "seed");
  BootstrapProgress p = bootstrap_state().snapshot();
  // done is true and error is not empty at once: the seed succeeded after the latest copy failed,
  // and the earlier failure's text stays in the progress.
  EXPECT_TRUE(p.done);
  EXPECT_FALSE(p.error.empty());
  EXPECT_NE(log.text().find("_bootstrap_db: failed on /db/latest: "), std::string::npos);
}

// Copies that must never replace the library: cut short, a page, junk.
TEST_F(BootstrapDownloadTest, BadCopiesFailAndKeepOldLibrary) {
  // Each case builds a fresh latest copy and spoils it either with make or through peer arguments
  // in args.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // rewrites the latest copy
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"cut", [](const std::string&) {}, {"--cut", "/db/latest:2048"}},
      {"html", [](const std::string& p) { write_text(p, "<html><body>hi</body></html>"); }, {}},
      {"empty", [](const std::string& p) { write_text(p, ""); }, {}},
      {"corrupt",
       [](const std::string& p) {
         std::string bytes = read_text(p);
         // From byte 100 on every byte is overwritten, so the 100-byte SQLite file header survives
         // and only the pages are junk.
         for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
         write_text(p, bytes);
       },
       {}},
  };
  // Libraries with objects of their own making.
  const std::vector<std::pair<const char*, const char*>> made = {
      {"extra table", "CREATE TABLE extra (x)"},
      {"altered index", "DROP INDEX idx_docs_folder; CREATE UNIQUE INDEX idx_docs_folder ON docs(folder_path)"},
      {"no library", "DROP TABLE docs"},
  };
  std::vector<Case> all = cases;
  for (const auto& [name, sql] : made) {
    // The lambda captures its own std::string copy of sql, so it does not depend on the pointer in
    // made.
    all.push_back({name, [sql = std::string(sql)](const std::string& p) { change_copy(p, sql); }, {}});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    // A new file name per case keeps one case's spoiled copy from being served in another;
    // start_peer reads latest for --latest-db.
    latest = make_copy(dir, std::string(c.name) + "-latest.db", "latest");
    c.make(latest);
    bootstrap_state().update(BootstrapProgress());
    fs::create_directories(fs::path(db_path).parent_path());
    // The library is removed and remade as "old" so each case starts from the same bytes, which
    // are compared after the run.
    fs::remove(db_path);
    make_copy(dir, "lib/ombrel.db", "old");
    const std::string before = read_text(db_path);
    std::vector<std::string> args = c.args;
    // The seed answers 404, so the spoiled latest copy is the only candidate and the download must
    // fail as a whole.
    args.insert(args.end(), {"--fail", "/db/seed:404"});
    start_peer(args);
    run();
    EXPECT_EQ(read_text(db_path), before);
    BootstrapProgress p = bootstrap_state().snapshot();
    EXPECT_FALSE(p.done);
    EXPECT_EQ(p.error, "Download failed from all endpoints");
    EXPECT_NE(log.text().find("_bootstrap_db: failed on /db/latest: "), std::string::npos);
    // Dropping the peer shuts it down before the next case's start_peer builds another.
    peer.reset();
  }
}

// A copy's own triggers never reach the library: the copy is taken with the
// library's triggers in their place, and its full-text tables rebuilt when
// they do not match its rows.
TEST_F(BootstrapDownloadTest, ACopysOwnTriggersAreReplacedByTheLibrarys) {
  // The copy gets a document whose body is changed to 'karma' after trigger docs_au is dropped,
  // and a trigger 'evil' that would empty docs on any folder insert. After the download 'evil' is
  // gone, the full-text table matches 'karma' and no full-text table fails its check.
  change_copy(latest,
              "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (1, '', 'Gita', 'dharma', 'g');"
              "DROP TRIGGER docs_au; UPDATE docs SET body = 'karma';"
              "CREATE TRIGGER evil AFTER INSERT ON folders BEGIN DELETE FROM docs; END;");
  start_peer({});
  run();
  ASSERT_EQ(marker_of(db_path), "latest") << bootstrap_state().snapshot().error;
  Database db(db_path);
  EXPECT_EQ(0, db.query_int("SELECT count(*) FROM sqlite_master WHERE name = 'evil'"));
  EXPECT_TRUE(service::failing_fts_tables(db).empty());
  EXPECT_EQ(1, db.query_int("SELECT count(*) FROM docs_fts WHERE docs_fts MATCH 'karma'"));
  // This insert would fire 'evil' had it survived, so the one document still present shows it did
  // not.
  db.exec("INSERT INTO folders (path, name, parent_path) VALUES ('New', 'New', '')");
  db.commit();
  EXPECT_EQ(1, db.query_int("SELECT count(*) FROM docs"));
}

// Without registration the launch run skips quietly: no file, no error, only a log line. An
// explicit start then records "Device not registered" and still asks the peer for nothing.
TEST_F(BootstrapDownloadTest, UnregisteredDeviceSkipsAndSaysWhyOnRequest) {
  start_peer({}, false);
  run();
  EXPECT_FALSE(fs::exists(db_path));
  EXPECT_EQ(bootstrap_state().snapshot().error, "");
  EXPECT_NE(log.text().find("_bootstrap_db: device not registered \u2014 skipping DB download"),
            std::string::npos);

  ASSERT_TRUE(service::start_bootstrap_download());
  // start_bootstrap_download returns at once; waiting for the thread to finish keeps it from
  // outliving the fixture's peer and directory.
  while (service::bootstrap_download_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(bootstrap_state().snapshot().error, "Device not registered");
  EXPECT_TRUE(peer->requests_to("/db/latest").empty());
}

TEST_F(BootstrapDownloadTest, RequestRoutesReportProgressAndRefuseSecondStart) {
  // The copy is held until both POSTs and a progress reply are in, so the
  // second POST meets the running download.
  start_peer({}, true, {{"/db/latest"}});
  ApiHarness api;
  auto first = api.client().Post("/api/bootstrap-download");
  // Sent while the first download is held, so it finds one already running and is answered with ok
  // true and a message instead of starting another.
  auto second = api.client().Post("/api/bootstrap-download");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(body_json(first), Json::parse(R"({"ok": true})"));
  EXPECT_EQ(body_json(second), Json::parse(R"({"ok": true, "message": "already in progress"})"));
  // The held copy keeps the download active until the test releases it.
  EXPECT_TRUE(peer->wait_held("/db/latest"));
  Json during = body_json(api.client().Get("/api/bootstrap-progress"));
  EXPECT_EQ(during["active"], true);
  EXPECT_EQ(during["done"], false);
  peer->release("/db/latest");
  Json after;
  // Polls until the download ends either way, then the checks below tell which way it ended.
  EXPECT_TRUE(test::wait_until([&] {
    after = body_json(api.client().Get("/api/bootstrap-progress"));
    return after["done"] == true || !after["error"].get<std::string>().empty();
  }));
  EXPECT_EQ(after["done"], true);
  // pct reaches 100 once the download is done.
  EXPECT_EQ(after["pct"], 100);
  EXPECT_EQ(after["downloaded"], after["total"]);
  EXPECT_EQ(marker_of(db_path), "latest");
  // The same wait as above, so the download thread has ended before TearDown clears the
  // environment.
  while (service::bootstrap_download_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Settings merge ----

struct MergeCase {
  const char* name;
  const char* shipped;     // config.env
  const char* user;        // .env before; nullptr: no file
  const char* expected;    // .env after; nullptr: untouched (or still missing)
};

class BootstrapMergeTest : public ::testing::TestWithParam<MergeCase> {};

// config.env is placed beside the static directory and .env beside the library file, the two
// places reached through OMBREL_STATIC_DIR and OMBREL_DB_PATH.
TEST_P(BootstrapMergeTest, MergesByteExact) {
  const MergeCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir.path() / "res" / "static");
  fs::create_directories(dir.path() / "data");
  write_text(dir.path() / "res" / "config.env", c.shipped);
  const fs::path env_path = dir.path() / "data" / ".env";
  if (c.user != nullptr) write_text(env_path, c.user);
  ScopedEnv db("OMBREL_DB_PATH", (dir.path() / "data" / "ombrel.db").string());
  ScopedEnv st("OMBREL_STATIC_DIR", (dir.path() / "res" / "static").string());
  service::_bootstrap_env(service::ServiceContext{});
  // A nullptr expected value means the merge must write nothing: a missing .env stays missing and
  // an existing one keeps its bytes.
  if (c.expected == nullptr) {
    if (c.user == nullptr) EXPECT_FALSE(fs::exists(env_path));
    else EXPECT_EQ(read_text(env_path), c.user);
    return;
  }
  EXPECT_EQ(read_text(env_path), c.expected);
  struct stat s {};
  ASSERT_EQ(stat(env_path.c_str(), &s), 0);
  // The merged file is readable and writable by its owner only.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // A second start writes the same bytes.
  service::_bootstrap_env(service::ServiceContext{});
  EXPECT_EQ(read_text(env_path), c.expected);
  // Only .env may remain in the data directory: no temporary or backup file is left behind and no
  // library file is made.
  for (const auto& entry : fs::directory_iterator(env_path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), ".env");
  }
}

// Worked cases: OMBREL_WORKER_URL and OMBREL_APP_TOKEN replace the user's values in place and are
// written as KEY=value without spaces, while ANTHROPIC_API_KEY keeps the user's value; shipped
// keys the user lacks go at the end after a blank line. Line endings become "\n", values are
// trimmed, a missing final newline is added, a commented key counts as absent, the later of
// repeated shipped values wins everywhere, and a config.env without keys leaves .env alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapMergeTest,
    ::testing::Values(
        MergeCase{"NoEnv", "OMBREL_WORKER_URL=https://w.example\nOMBREL_APP_TOKEN=t1\nX=1\n",
                  nullptr, "\nOMBREL_WORKER_URL=https://w.example\nOMBREL_APP_TOKEN=t1\nX=1\n"},
        MergeCase{"ManagedInPlaceUserKeyKept",
                  "OMBREL_WORKER_URL=https://new\nANTHROPIC_API_KEY=shipped\n",
                  "# mine\nOMBREL_WORKER_URL = https://old\nANTHROPIC_API_KEY=user\n",
                  "# mine\nOMBREL_WORKER_URL=https://new\nANTHROPIC_API_KEY=user\n"},
        MergeCase{"CrLfAndIndentation", "OMBREL_APP_TOKEN=t2\r\nY = two \r\n",
                  "  Z=3\r\nOMBREL_APP_TOKEN=old\r\n\r\n",
                  "  Z=3\nOMBREL_APP_TOKEN=t2\n\n\nY=two\n"},
        MergeCase{"CommentedKeyCountsMissing", "OMBREL_APP_TOKEN=t3\n",
                  "#OMBREL_APP_TOKEN=old\nA=1", "#OMBREL_APP_TOKEN=old\nA=1\n\nOMBREL_APP_TOKEN=t3\n"},
        MergeCase{"RepeatedShippedKeyLaterValueFirstPlace",
                  "B=1\nOMBREL_APP_TOKEN=a\nB=2\nOMBREL_APP_TOKEN=b\n",
                  "OMBREL_APP_TOKEN=x\nOMBREL_APP_TOKEN=y\n",
                  "OMBREL_APP_TOKEN=b\nOMBREL_APP_TOKEN=b\n\nB=2\n"},
        MergeCase{"CommentsOnlyLeaveEnvUntouched", "# nothing\n\nno key here\n",
                  "KEEP=\"quoted\"\r\n", nullptr},
        MergeCase{"CommentsOnlyNoEnvMadeNone", "# nothing\n", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ombrel::testing
