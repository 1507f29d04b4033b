// Settings keys and research preferences over HTTP, against the loopback
// database server (editor check) and worker (token check): the editor flag
// for each answer of the server, `.env` saves byte for byte, refused tokens
// and failed writes that change nothing, single-line values, and the three
// research preferences.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ombrel/core/config.h"
#include "service/settings_keys.h"
#include "tests/support/api_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/dbserver_peer.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::DbServerPeer;
using test::DbServerPeerOptions;
using test::WorkerPeer;
using test::WorkerPeerOptions;

// Points config() and the `.env` of saves at a test's own values, and puts
// both back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  // Saves the configuration and the .env path, then points saves at a .env in the test's own
  // folder.
  void SetUp() override {
    saved_config_ = *config().snapshot();
    saved_env_file_ = config().env_file();
    env_ = dir_.file(".env");
    config().set_env_file_for_testing(env_);
  }
  void TearDown() override {
    // The .env path is put back before the values, the reverse of SetUp.
    config().set_env_file_for_testing(saved_env_file_);
    config().replace_for_testing(saved_config_);
  }

  httplib::Result save(const std::string& body) {
    return api_.client().Post("/api/settings/keys", body, "application/json");
  }
  Json key_status() { return body_json(api_.client().Get("/api/settings/keys")); }
  // "<missing>" tells an absent file apart from an empty one.
  std::string env_text() { return fs::exists(env_) ? read_file(env_) : "<missing>"; }
  // Unlike ScopedConfig, nothing is restored here; TearDown puts back the values saved in SetUp.
  void set_config(const std::function<void(ConfigValues&)>& change) {
    ConfigValues v = *config().snapshot();
    change(v);
    config().replace_for_testing(v);
  }

  // Declared first, so the temp folder outlives api_ and the other members when they are
  // destroyed.
  TempDir dir_;
  std::string env_;
  ApiHarness api_;
  ConfigValues saved_config_;
  std::string saved_env_file_;
};

TEST_F(SettingsTest, EditorFlagNeedsExactly200FromTheServer) {
  DbServerPeer peer;
  ASSERT_TRUE(peer.started());
  set_config([](ConfigValues& v) { v.anthropic_api_key = "sk-test"; });

  Json status = key_status();
  // With the default peer and a key set, both flags are true.
  EXPECT_EQ(Json::parse(R"({"anthropic": true, "is_editor": true})"), status);
  std::vector<Json> pings = peer.requests_to("/auth/editor-ping");
  ASSERT_EQ(1u, pings.size());
  // The peer records how each header arrived: the check sends the editor token and no X-Token.
  EXPECT_EQ("absent", pings[0]["x_token"]) << "the editor check sends no X-Token";
  EXPECT_EQ("ok", pings[0]["editor_token"]);

  // The peer answers 403 to a token it does not accept, and the flag turns false.
  set_config([](ConfigValues& v) { v.editor_token = "not-the-token"; });
  EXPECT_EQ(false, key_status()["is_editor"]) << "403";
  set_config([](ConfigValues& v) { v.editor_token = "editor-secret"; });

  // The restarted peer answers 204; only exactly 200 makes the flag true.
  ASSERT_TRUE(peer.restart({"--fail", "/auth/editor-ping:204"}));
  EXPECT_EQ(false, key_status()["is_editor"]) << "204";

  // Empty server URL: false without a call.
  ASSERT_TRUE(peer.restart());
  // Saved so the URL can be put back after the empty-URL check.
  std::string url = config().db_server_url();
  set_config([](ConfigValues& v) { v.db_server_url = ""; });
  size_t calls = peer.requests_to("/auth/editor-ping").size();
  EXPECT_EQ(false, key_status()["is_editor"]);
  // The call count is unchanged, so no request was made with an empty URL.
  EXPECT_EQ(calls, peer.requests_to("/auth/editor-ping").size());
  set_config([&url](ConfigValues& v) {
    v.db_server_url = url;
    v.anthropic_api_key = "";
  });
  // Without a key, anthropic is false while the editor check succeeds again.
  EXPECT_EQ(Json::parse(R"({"anthropic": false, "is_editor": true})"), key_status());
}

// A server that does not answer within the 8 s wait gives false. The peer
// holds the check until the end of the test.
TEST_F(SettingsTest, UnansweredEditorCheckGivesFalse) {
  DbServerPeerOptions options;
  // The peer keeps the editor check open without answering.
  options.held = {{"/auth/editor-ping"}};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());

  // A separate client with a 120 s read timeout, so it outwaits the 8 s limit on the editor check.
  httplib::Client client("127.0.0.1", api_.port());
  client.set_read_timeout(120, 0);
  auto res = client.Get("/api/settings/keys");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  const Json stalled = body_json(res);
  // Confirms the check reached the peer, so false comes from the wait running out, not from a
  // skipped call.
  EXPECT_TRUE(peer.wait_held("/auth/editor-ping")) << "no check was made";
  EXPECT_EQ(false, stalled["is_editor"]);
  EXPECT_EQ(true, stalled["anthropic"].is_boolean());
}

// While a request waits for the editor check every other request is
// answered: the peer holds the check, under a wait that outlasts the test,
// until they have been.
TEST_F(SettingsTest, StalledEditorCheckHoldsUpNoOtherRequest) {
  DbServerPeerOptions options;
  options.held = {{"/auth/editor-ping"}};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  // Raises the wait to 3600 s so the held check cannot time out during the test; PutBack sets it
  // back to 0 even when an assertion returns early.
  service::set_editor_check_seconds_for_testing(3600);
  struct PutBack {
    ~PutBack() { service::set_editor_check_seconds_for_testing(0); }
  } put_back;

  // Atomic because the waiting thread writes it while the main thread reads it.
  std::atomic<bool> done{false};
  Json stalled;
  std::thread waiting([&] {
    httplib::Client client("127.0.0.1", api_.port());
    client.set_read_timeout(120, 0);
    stalled = body_json(client.Get("/api/settings/keys"));
    done = true;
  });
  // The other two requests go out only once the check is being held.
  EXPECT_TRUE(peer.wait_held("/auth/editor-ping"));
  auto research = api_.client().Get("/api/settings/research");
  auto saved = save(R"({"anthropic_api_key": "sk-meanwhile"})");
  // Read before the release: true means both answers arrived while the check was still held.
  bool others_first = !done;
  // Released, the peer answers the check normally, so the waiting request gets true.
  peer.release("/auth/editor-ping");
  waiting.join();
  ASSERT_TRUE(research && saved);
  EXPECT_EQ(200, research->status);
  EXPECT_EQ(200, saved->status);
  EXPECT_TRUE(others_first) << "the other requests waited for the editor check";
  EXPECT_EQ(true, stalled["is_editor"]) << "the check the peer let go";
  EXPECT_EQ(true, stalled["anthropic"].is_boolean());
}

TEST_F(SettingsTest, KeyIsUpsertedByteForByte) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    const char* after;
  };
  // Matching wants the exact key at the start of a line, optionally followed by blanks, then "=";
  // the first match is replaced in place, later ones are dropped, lines are written with LF, and
  // with no match the key is appended.
  const Case cases[] = {
      {"no file", nullptr, "ANTHROPIC_API_KEY=sk-new\n"},
      {"empty file", "", "ANTHROPIC_API_KEY=sk-new\n"},
      {"CR LF", "A=1\r\nB=2\r\n", "A=1\nB=2\nANTHROPIC_API_KEY=sk-new\n"},
      {"CR only", "A=1\rB=2", "A=1\nB=2\nANTHROPIC_API_KEY=sk-new\n"},
      {"blanks around =", "X=1\nANTHROPIC_API_KEY \t= old\nY=2\n",
       "X=1\nANTHROPIC_API_KEY=sk-new\nY=2\n"},
      {"duplicate", "ANTHROPIC_API_KEY=a\nZ=1\nANTHROPIC_API_KEY=b\nW=2",
       "ANTHROPIC_API_KEY=sk-new\nZ=1\nW=2\n"},
      {"comment and longer key", "# ANTHROPIC_API_KEY=old\nANTHROPIC_API_KEY_2=x\n",
       "# ANTHROPIC_API_KEY=old\nANTHROPIC_API_KEY_2=x\nANTHROPIC_API_KEY=sk-new\n"},
      {"leading blank and other case", " ANTHROPIC_API_KEY=old\nanthropic_api_key=old\n",
       " ANTHROPIC_API_KEY=old\nanthropic_api_key=old\nANTHROPIC_API_KEY=sk-new\n"},
      {"blank lines kept", "A=1\n\n\nB=2\n", "A=1\n\n\nB=2\nANTHROPIC_API_KEY=sk-new\n"},
      {"no = after the key", "ANTHROPIC_API_KEY\nANTHROPIC_API_KEYS=1\n",
       "ANTHROPIC_API_KEY\nANTHROPIC_API_KEYS=1\nANTHROPIC_API_KEY=sk-new\n"},
  };
  for (const Case& c : cases) {
    fs::remove(env_);
    if (c.before != nullptr) write_file(env_, c.before);
    // The value is trimmed before saving, and a null editor_token is not written.
    auto res = save(R"({"anthropic_api_key": "  sk-new \t", "editor_token": null})");
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << c.what << ": " << res->body;
    EXPECT_EQ(c.after, env_text()) << c.what;
    struct stat st {};
    ASSERT_EQ(0, stat(env_.c_str(), &st));
    // The file is written with mode 0600 in every case, including when it was newly created.
    EXPECT_EQ(0600u, st.st_mode & 0777) << c.what;
  }
  // The saved value also takes effect in the running configuration.
  EXPECT_EQ("sk-new", config().anthropic_api_key());
  EXPECT_EQ(true, key_status()["anthropic"]);
}

TEST_F(SettingsTest, NothingToSaveAndLineBreaksAreRefused) {
  // CR LF stays in the file only as long as no save gets as far as writing it.
  write_file(env_, "KEEP=1\r\n");
  struct Case { const char* body; int status; const char* detail; };
  // Empty and null members count as no key; CR, LF, NUL, U+0085, U+2028 and U+2029 are refused,
  // and one bad member refuses the whole save; a number fails validation with 422.
  const Case cases[] = {
      {"{}", 400, "No key provided"},
      {R"({"anthropic_api_key": null, "editor_token": null})", 400, "No key provided"},
      {R"({"anthropic_api_key": "", "editor_token": ""})", 400, "No key provided"},
      {R"({"anthropic_api_key": "sk\nOMBREL_DB_SERVER_URL=https://evil.example"})", 400,
       "Value must be a single line"},
      {R"({"anthropic_api_key": "sk\r1"})", 400, "Value must be a single line"},
      {R"({"anthropic_api_key": "sk\u00001"})", 400, "Value must be a single line"},
      {R"({"anthropic_api_key": "sk\u00851"})", 400, "Value must be a single line"},
      {R"({"anthropic_api_key": "sk\u20281"})", 400, "Value must be a single line"},
      {R"({"anthropic_api_key": "sk\u20291"})", 400, "Value must be a single line"},
      {R"({"anthropic_api_key": "fine", "editor_token": "tok\nOMBREL_DB_SERVER_URL=x"})", 400,
       "Value must be a single line"},
      {R"({"anthropic_api_key": 5})", 422, nullptr},
  };
  for (const Case& c : cases) {
    auto res = save(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(c.status, res->status) << c.body;
    if (c.detail != nullptr) {
      EXPECT_EQ(c.detail, body_json(res)["detail"]) << c.body;
    }
    EXPECT_EQ("KEEP=1\r\n", env_text()) << c.body;
  }
  // Refused saves also leave the running key as it was.
  EXPECT_EQ(saved_config_.anthropic_api_key, config().anthropic_api_key());

  // A member of blanks only passes the first test, then changes nothing;
  // the file is still written out.
  auto res = save(R"({"anthropic_api_key": "   "})");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  // The blank member is trimmed to nothing, yet the file is rewritten with LF line ends.
  EXPECT_EQ("KEEP=1\n", env_text());
}

TEST_F(SettingsTest, AcceptedTokenIsSavedAndTakesEffect) {
  WorkerPeer worker;
  DbServerPeerOptions options;
  // Both peers use the same certificates, so the service can reach both over TLS.
  options.shared_pki = &worker.pki();
  DbServerPeer db_server(options);
  ASSERT_TRUE(worker.started() && db_server.started());
  set_config([](ConfigValues& v) { v.editor_token = ""; });
  EXPECT_EQ(false, key_status()["is_editor"]);

  // The surrounding blanks are trimmed before validation and before writing.
  auto res = save(R"({"editor_token": " editor-secret "})");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status) << res->body;
  EXPECT_EQ(Json::parse(R"({"ok": true})"), body_json(res));
  EXPECT_EQ("OMBREL_EDITOR_TOKEN=editor-secret\n", env_text()) << "one line and its LF";
  EXPECT_EQ("editor-secret", config().editor_token());
  EXPECT_EQ(true, key_status()["is_editor"]);
  // The token was validated once, against the worker's /editor/ping.
  std::vector<Json> checks = worker.requests_to("/editor/ping");
  ASSERT_EQ(1u, checks.size());
  EXPECT_EQ("ok", checks[0]["editor_token"]);
}

// A refused token, an unreachable worker, an unexpected answer and a
// failed write all leave `.env`, both fields and the key status as they were.
TEST_F(SettingsTest, FailedSavesChangeNothing) {
  const std::string before = "ANTHROPIC_API_KEY=sk-old\nOMBREL_EDITOR_TOKEN=editor-secret\n";
  const std::string body = R"({"anthropic_api_key": "sk-new", "editor_token": "candidate"})";
  struct Case {
    const char* what;
    std::vector<std::string> worker_args;
    bool worker_down;
    bool unwritable;
    int status;
    std::string detail_prefix;
  };
  // A worker refusal gives 403; an unreachable worker 503; any other status 500; and a write
  // failure after a 200 also gives 500, so the file is written before the configuration changes.
  const Case cases[] = {
      {"refused", {}, false, false, 403, "Invalid editor token."},
      {"unreachable", {}, true, false, 503, "Could not reach server to validate token: "},
      {"unexpected status", {"--fail", "/editor/ping:500"}, false, false, 500, ""},
      {"failed write", {"--fail", "/editor/ping:200"}, false, true, 500, ""},
  };
  for (const Case& c : cases) {
    WorkerPeerOptions wopt;
    wopt.extra_args = c.worker_args;
    WorkerPeer worker(wopt);
    DbServerPeerOptions dopt;
    dopt.shared_pki = &worker.pki();
    DbServerPeer db_server(dopt);
    ASSERT_TRUE(worker.started() && db_server.started());
    set_config([&c](ConfigValues& v) {
      v.anthropic_api_key = "sk-old";
      // A free port with nothing listening, so connecting to the worker fails.
      if (c.worker_down) v.worker_url = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
    });
    std::string env = env_;
    if (c.unwritable) {
      write_file(dir_.file("plain-file"), "x");
      // Writing fails because the parent path is a regular file.
      env = dir_.file("plain-file") + "/.env";  // its folder is a file
      config().set_env_file_for_testing(env);
    } else {
      write_file(env_, before);
    }
    Json status_before = key_status();

    auto res = save(body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(c.status, res->status) << c.what << ": " << res->body;
    if (!c.detail_prefix.empty()) {
      // rfind with position 0 returns 0 only when the detail starts with the prefix.
      EXPECT_EQ(0u, body_json(res)["detail"].get<std::string>().rfind(c.detail_prefix, 0))
          << c.what << ": " << res->body;
    }
    if (c.unwritable) {
      // The failed write leaves no file behind at the unwritable path.
      EXPECT_FALSE(fs::exists(env)) << c.what;
    } else {
      EXPECT_EQ(before, env_text()) << c.what;
    }
    EXPECT_EQ("sk-old", config().anthropic_api_key()) << c.what;
    EXPECT_EQ("editor-secret", config().editor_token()) << c.what;
    EXPECT_EQ(status_before, key_status()) << c.what;
    // Puts the .env path back, since the unwritable case changed it.
    config().set_env_file_for_testing(env_);
  }
}

TEST_F(SettingsTest, ResearchPreferences) {
  auto get = [this] { return api_.client().Get("/api/settings/research"); };
  auto post = [this](const std::string& body) {
    return api_.client().Post("/api/settings/research", body, "application/json");
  };
  auto stored = [this](const char* key) {
    Database db = api_.db();
    Statement st = db.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    return st.step() ? st.get_text(0) : std::string("<none>");
  };
  EXPECT_EQ(Json::parse(R"({"search_balance": 50, "include_uncategorized": true, "show_source_labels": true})"),
            body_json(get()));

  struct Case { const char* body; const char* balance; const char* uncategorized; const char* labels; };
  // Balance is clamped to 0..100, and each post writes all three settings: a member left out is
  // reset to its default (50, 1, 1), not kept from before.
  const Case cases[] = {
      {R"({"search_balance": 150})", "100", "1", "1"},
      {R"({"search_balance": -5, "include_uncategorized": false})", "0", "0", "1"},
      {R"({})", "50", "1", "1"},
      {R"({"search_balance": 30, "include_uncategorized": false, "show_source_labels": false})", "30",
       "0", "0"},
  };
  for (const Case& c : cases) {
    auto res = post(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << c.body;
    EXPECT_EQ(Json::parse(R"({"ok": true})"), body_json(res));
    EXPECT_EQ(c.balance, stored("research_search_balance")) << c.body;
    EXPECT_EQ(c.uncategorized, stored("research_include_uncategorized")) << c.body;
    EXPECT_EQ(c.labels, stored("research_show_source_labels")) << c.body;
  }
  EXPECT_EQ(Json::parse(R"({"search_balance": 30, "include_uncategorized": false, "show_source_labels": false})"),
            body_json(get()));
  // A string balance fails validation with 422.
  EXPECT_EQ(422, post(R"({"search_balance": "many"})")->status);

  // The reading rule: only "0" is false; an empty value reads as true.
  api_.exec(
      "UPDATE settings SET value = '' WHERE key = 'research_include_uncategorized';"
      "UPDATE settings SET value = 'false' WHERE key = 'research_show_source_labels';"
      "UPDATE settings SET value = ' 42 ' WHERE key = 'research_search_balance';");
  // The stored balance ' 42 ' is read with its blanks ignored, and 'false' reads as true because
  // only "0" is false.
  EXPECT_EQ(Json::parse(R"({"search_balance": 42, "include_uncategorized": true, "show_source_labels": true})"),
            body_json(get()));
  api_.exec("UPDATE settings SET value = 'x' WHERE key = 'research_search_balance'");
  // A balance that cannot be read as a number makes the read fail with 500.
  EXPECT_EQ(500, get()->status);
}

}  // namespace
}  // namespace ombrel::testing
