// Health, page routes and the static folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "service/hosting.h"
#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;

// The exact body fixes member order. db_path passes through json_text so escaping matches the
// service. With no certificate file, registered is false.
TEST(HealthTest, NewLibraryIsHealthyWithMembersInOrder) {
  ApiHarness api;
  auto res = api.client().Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("{\"status\": \"healthy\", \"db_path\": " + json_text(api.db_path()) +
                ", \"documents\": 0, \"folders\": 0, \"registered\": false}",
            res->body);
}

// Only the existence of client.crt in the harness directory is checked, not its content.
TEST(HealthTest, CountsRowsAndSeesTheCertificate) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (path, name, parent_path) VALUES ('A', 'A', '');"
      "INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('A', 't', 'b', 'A/t'),"
      " ('A', 'u', 'b', 'A/u');");
  write_file(api.dir().file("client.crt"), "expired or not, only its presence counts");
  Json body = body_json(api.client().Get("/api/health"));
  EXPECT_EQ(2, body["documents"]);
  EXPECT_EQ(1, body["folders"]);
  EXPECT_EQ(true, body["registered"]);
}

// Without migration no table exists, so counting fails. The reply is 500 with the database error,
// yet registered is still reported.
TEST(HealthTest, BrokenDatabaseAnswersUnhealthy) {
  HarnessOptions o;
  o.migrate = false;
  ApiHarness api(o);
  auto res = api.client().Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(500, res->status);
  Json body = body_json(res);
  EXPECT_EQ("unhealthy", body["status"]);
  EXPECT_NE(std::string::npos, body["error"].get<std::string>().find("no such table"));
  EXPECT_EQ(false, body["registered"]);
}

class StaticTest : public ::testing::Test {
 protected:
  // The folder holds a dotfile, a symlink to a file outside it and a directory symlink back to its
  // parent. These are the ways out that NothingOutsideTheFolder probes.
  void SetUp() override {
    write_file(root.file("static/index.html"), "<h1>main</h1>");
    write_file(root.file("static/fonts/Indevr-20.ttf"), "font");
    write_file(root.file("static/.env"), "SECRET=1");
    write_file(root.file("secret.txt"), "outside");
    fs::create_symlink(root.file("secret.txt"), root.file("static/link.txt"));
    fs::create_directory_symlink(root.path(), root.file("static/up"));
  }
  ApiHarness make(bool with_index = true) {
    // The index page is removed before the harness starts, so the server sees the folder without
    // it.
    if (!with_index) fs::remove(root.file("static/index.html"));
    HarnessOptions o;
    o.static_dir = root.file("static");
    return ApiHarness(o);
  }
  TempDir root;
};

TEST_F(StaticTest, ServesFilesWithTheirTypes) {
  ApiHarness api = make();
  auto page = api.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ("<h1>main</h1>", page->body);
  // Position 0 means the type starts with text/html, allowing a charset suffix after it.
  EXPECT_EQ(0u, page->get_header_value("Content-Type").find("text/html"));
  auto font = api.client().Get("/static/fonts/Indevr-20.ttf");
  ASSERT_TRUE(font);
  EXPECT_EQ(200, font->status);
  EXPECT_EQ("font/ttf", font->get_header_value("Content-Type"));
  EXPECT_EQ("font", font->body);
}

TEST_F(StaticTest, PagesMayBeFramedOnlyByTheShellAndTheService) {
  write_file(root.file("static/research.html"), "<p>forward</p>");
  write_file(root.file("static/js/core.js"), "1;");
  ApiHarness api = make();
  const std::string policy =
      "frame-ancestors 'self' ombrel://localhost http://ombrel.localhost https://ombrel.localhost "
      "http://127.0.0.1:8000 http://localhost:8000";
  struct Case {
    const char* path;
    bool html;
  };
  for (const Case& c : {Case{"/", true}, Case{"/index.html", true}, Case{"/research.html", true},
                        Case{"/static/index.html", true}, Case{"/static/js/core.js", false},
                        Case{"/static/fonts/Indevr-20.ttf", false}}) {
    auto res = api.client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(200, res->status) << c.path;
    EXPECT_EQ("nosniff", res->get_header_value("X-Content-Type-Options")) << c.path;
    // nosniff goes on every static response, but the frame-ancestors policy only on HTML pages,
    // including index.html reached under /static.
    EXPECT_EQ(c.html ? policy : "", res->get_header_value("Content-Security-Policy")) << c.path;
  }
  // API responses carry no frame policy.
  EXPECT_EQ("", api.client().Get("/api/health")->get_header_value("Content-Security-Policy"));
}

TEST_F(StaticTest, NothingOutsideTheFolder) {
  ApiHarness api = make();
  // Covers plain and percent-encoded "..", both symlink kinds, a dotfile, a directory, a missing
  // file and the bare folder. Each must give 404 without the outside file's text.
  for (const char* path :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/fonts/../../secret.txt",
        "/static/link.txt", "/static/up/secret.txt", "/static/.env", "/static/fonts",
        "/static/missing.js", "/static/", "/static/..%2fsecret.txt"}) {
    auto res = api.client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(404, res->status) << path;
    EXPECT_EQ(std::string::npos, res->body.find("outside")) << path;
  }
}

// With no index.html, "/" still answers 200 with a JSON hint, while the named pages give 404.
TEST_F(StaticTest, MissingPagesAnswerAsSpecified) {
  ApiHarness api = make(false);
  auto ui = api.client().Get("/");
  ASSERT_TRUE(ui);
  EXPECT_EQ(200, ui->status);
  EXPECT_EQ(R"({"message": "UI not found. Please create static/index.html"})", ui->body);
  for (const char* page : {"/index.html", "/indexer.html", "/research.html"}) {
    auto res = api.client().Get(page);
    ASSERT_TRUE(res) << page;
    EXPECT_EQ(404, res->status) << page;
    EXPECT_EQ(R"({"detail": "Page not found"})", res->body) << page;
  }
}

// Without a static folder, page routes are not served at all, yet the API still answers.
TEST(NoStaticFolderTest, PageRoutesAbsentApiWorks) {
  ApiHarness api;
  EXPECT_EQ(404, api.client().Get("/")->status);
  EXPECT_EQ(404, api.client().Get("/static/index.html")->status);
  EXPECT_EQ(200, api.client().Get("/api/health")->status);
}

}  // namespace
}  // namespace ombrel::testing
