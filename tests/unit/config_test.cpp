// The settings record: `.env` lookup order, precedence of the environment,
// the file reader and the two fields changed at run time.

#include "ombrel/core/config.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {"OMBREL_WORKER_URL",   "OMBREL_APP_TOKEN",
                             "ANTHROPIC_API_KEY",   "OMBREL_EDITOR_TOKEN",
                             "OMBREL_DB_SERVER_URL", "OMBREL_DB_SERVER_TOKEN",
                             "OMBREL_CONFIG_TEST_EXTRA"};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Unsets the variables the record reads and restores them afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVars) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  ConfigValues load(const EnvLookup& lookup, std::string* loaded = nullptr) {
    ConfigValues values;
    std::map<std::string, std::string> file;
    std::string path = load_config_values(lookup, &values, &file);
    if (loaded != nullptr) *loaded = path;
    return values;
  }

  test::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ConfigTest, NothingAnywhereGivesEmptyFields) {
  EnvLookup lookup{"", (dir_.path() / "bin").string(), (dir_.path() / "data/ombrel.db").string()};
  std::string loaded = "x";
  ConfigValues v = load(lookup, &loaded);
  EXPECT_EQ("", loaded);
  EXPECT_EQ("", v.worker_url);
  EXPECT_EQ("", v.app_token);
  EXPECT_EQ("", v.anthropic_api_key);
  EXPECT_EQ("", v.editor_token);
  EXPECT_EQ("", v.db_server_url);
  EXPECT_EQ("", v.db_server_token);
}

TEST_F(ConfigTest, EnvironmentWinsOverTheFile) {
  write_file(dir_.path() / "bin/.env",
             "OMBREL_WORKER_URL=https://file.example/\nOMBREL_APP_TOKEN=from-file\n");
  setenv("OMBREL_WORKER_URL", "https://env.example", 1);
  ConfigValues v = load({"", (dir_.path() / "bin").string(), ""});
  EXPECT_EQ("https://env.example", v.worker_url);
  EXPECT_EQ("from-file", v.app_token);
}

TEST_F(ConfigTest, VariableSetToEmptyStillWins) {
  write_file(dir_.path() / "bin/.env", "OMBREL_APP_TOKEN=from-file\n");
  setenv("OMBREL_APP_TOKEN", "", 1);
  EXPECT_EQ("", load({"", (dir_.path() / "bin").string(), ""}).app_token);
}

TEST_F(ConfigTest, OnlyTheFirstExistingFileIsLoaded) {
  write_file(dir_.path() / "bin/.env", "OMBREL_WORKER_URL=https://beside-program\n");
  write_file(dir_.path() / "data/.env",
             "OMBREL_WORKER_URL=https://app-data\nOMBREL_APP_TOKEN=app-data-only\n");
  EnvLookup lookup{"", (dir_.path() / "bin").string(), (dir_.path() / "data/ombrel.db").string()};
  std::string loaded;
  ConfigValues v = load(lookup, &loaded);
  EXPECT_EQ((dir_.path() / "bin/.env").string(), loaded);
  EXPECT_EQ("https://beside-program", v.worker_url);
  EXPECT_EQ("", v.app_token);  // only the application-data file holds it
}

TEST_F(ConfigTest, LookupOrderDevRootThenProgramThenDatabaseFolder) {
  EnvLookup lookup{(dir_.path() / "src").string(), (dir_.path() / "bin").string(),
                   (dir_.path() / "data/ombrel.db").string()};
  write_file(dir_.path() / "data/.env", "OMBREL_APP_TOKEN=data\n");
  EXPECT_EQ("data", load(lookup).app_token);
  write_file(dir_.path() / "bin/.env", "OMBREL_APP_TOKEN=bin\n");
  EXPECT_EQ("bin", load(lookup).app_token);
  write_file(dir_.path() / "src/.env", "OMBREL_APP_TOKEN=src\n");
  EXPECT_EQ("src", load(lookup).app_token);

  // Without a development root the source tree's file is not a candidate.
  lookup.dev_root.clear();
  EXPECT_EQ("bin", load(lookup).app_token);
}

TEST_F(ConfigTest, EmptyDatabasePathIsNoCandidate) {
  EnvLookup lookup{"", (dir_.path() / "bin").string(), ""};
  EXPECT_EQ(1u, env_candidates(lookup).size());
  // A relative database path puts the candidate in the working folder.
  lookup.db_path = "ombrel.db";
  ASSERT_EQ(2u, env_candidates(lookup).size());
  EXPECT_EQ(".env", env_candidates(lookup)[1]);
}

TEST_F(ConfigTest, SavesGoBesideTheDatabaseUnlessAFileWasLoaded) {
  const std::string src = (dir_.path() / "src").string();
  const std::string bin = (dir_.path() / "bin").string();
  const std::string db = (dir_.path() / "data/ombrel.db").string();
  struct Case { EnvLookup lookup; std::string want; };
  const Case cases[] = {
      {{src, bin, db}, (dir_.path() / "data/.env").string()},
      {{src, bin, ""}, src + "/.env"},
      {{"", bin, ""}, bin + "/.env"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, env_file_for_saving(c.lookup)) << c.want;

  // A record made with a loaded file saves into that file.
  Config loaded(ConfigValues{}, {}, bin + "/.env");
  EXPECT_EQ(bin + "/.env", loaded.env_file());
  loaded.set_env_file_for_testing(src + "/.env");
  EXPECT_EQ(src + "/.env", loaded.env_file());
}

TEST_F(ConfigTest, TrailingSlashesStrippedFromBothUrls) {
  write_file(dir_.path() / "bin/.env",
             "OMBREL_WORKER_URL=https://w.example//\nOMBREL_DB_SERVER_URL=https://d.example/api\n"
             "OMBREL_DB_SERVER_TOKEN=tok/\n");
  ConfigValues v = load({"", (dir_.path() / "bin").string(), ""});
  EXPECT_EQ("https://w.example", v.worker_url);
  EXPECT_EQ("https://d.example/api", v.db_server_url);
  EXPECT_EQ("tok/", v.db_server_token);  // tokens are taken as they stand
}

TEST_F(ConfigTest, FileReaderRules) {
  write_file(dir_.path() / "x.env",
             "# comment\n"
             "\n"
             "PLAIN=value with spaces\n"
             "export EXPORTED=1\n"
             "QUOTED=\"in quotes\"\n"
             "SINGLE='single'\n"
             "HASH=a#b\n"
             "EQUALS=a=b=c\n"
             "CRLF=line\r\n"
             "EMPTY=\n"
             "no equals sign\n"
             "1BAD=x\n"
             "PLAIN=later wins\n");
  std::map<std::string, std::string> v;
  ASSERT_TRUE(read_env_file((dir_.path() / "x.env").string(), &v));
  EXPECT_EQ("later wins", v["PLAIN"]);
  EXPECT_EQ("1", v["EXPORTED"]);
  EXPECT_EQ("in quotes", v["QUOTED"]);
  EXPECT_EQ("single", v["SINGLE"]);
  EXPECT_EQ("a#b", v["HASH"]);
  EXPECT_EQ("a=b=c", v["EQUALS"]);
  EXPECT_EQ("line", v["CRLF"]);
  EXPECT_EQ(1u, v.count("EMPTY"));
  EXPECT_EQ(0u, v.count("1BAD"));
  EXPECT_EQ(8u, v.size());
  EXPECT_FALSE(read_env_file((dir_.path() / "missing.env").string(), &v));
}

TEST_F(ConfigTest, OtherKeysOfTheFileAreVisibleThroughEnv) {
  write_file(dir_.path() / "bin/.env", "OMBREL_CONFIG_TEST_EXTRA=from-file\n");
  ConfigValues values;
  std::map<std::string, std::string> file;
  load_config_values({"", (dir_.path() / "bin").string(), ""}, &values, &file);
  Config c(values, file);
  EXPECT_EQ("from-file", c.env("OMBREL_CONFIG_TEST_EXTRA"));
  setenv("OMBREL_CONFIG_TEST_EXTRA", "from-env", 1);
  EXPECT_EQ("from-env", c.env("OMBREL_CONFIG_TEST_EXTRA"));
  EXPECT_EQ("", c.env("OMBREL_CONFIG_TEST_NEVER_SET"));
}

// Saving a token is seen by the next reader at once; concurrent readers see
// one whole value or the other.
TEST_F(ConfigTest, SavedTokensAreSeenWholeByReaders) {
  ConfigValues start;
  start.editor_token = std::string(64, 'a');
  Config c(start, {});
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string t = c.editor_token();
        if (t != std::string(64, 'a') && t != std::string(64, 'b')) ++mixed;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) c.set_editor_token(std::string(64, i % 2 ? 'a' : 'b'));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, mixed.load());
  c.set_editor_token("new-token");
  c.set_anthropic_api_key("new-key");
  EXPECT_EQ("new-token", c.editor_token());
  EXPECT_EQ("new-key", c.anthropic_api_key());
}

}  // namespace
}  // namespace ombrel
