// The document frame's content routes against the loopback worker peer over
// TLS: the frame page with its script and policy, the stored bytes, the
// signed link, and their failures.

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "ombrel/storage/r2.h"
#include "service/document_content.h"
#include "service/http/app.h"
#include "tests/support/api_harness.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

// Stored documents may be framed only where the pages may: by the desktop
// program's pages and the service's own.
constexpr const char* kFrameAncestors =
    "frame-ancestors 'self' ombrel://localhost http://ombrel.localhost https://ombrel.localhost "
    "http://127.0.0.1:8000 http://localhost:8000";

using test::WorkerPeer;

// A complete page with exactly one lowercase "</head>", so the expected reply can be built by
// inserting the script element right before it.
const char kStored[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>T</title></head>"
    "<body><p>Stored text</p></body></html>";

// Members are built in declaration order, so the peer exists before the harness and is destroyed
// after it.
class DocumentContentTest : public ::testing::Test {
 protected:
  WorkerPeer peer;
  ApiHarness api;

  // Commits at once, so the service's own connection sees the row. The rel_path is
  // 'F/<title>-<source_type>.html'; the default title "T" with type "rtf" gives "F/T-rtf.html".
  // Rows in one test stay apart by using different titles or types.
  std::int64_t add_doc(const std::string& source_type, const std::string& storage_url,
                       const std::string& title = "T") {
    Database db = api.db();
    Statement st = db.prepare(
        "INSERT INTO docs (folder_path, title, body, rel_path, source_type, storage_url) "
        "VALUES ('F', ?1, 'b', 'F/' || ?1 || '-' || ?2 || '.html', ?2, ?3)");
    st.bind(1, title).bind(2, source_type);
    // An empty storage_url is stored as NULL, which the routes treat as a document with no stored
    // key.
    if (storage_url.empty()) {
      st.bind_null(3);
    } else {
      st.bind(3, storage_url);
    }
    st.run();
    std::int64_t id = db.last_insert_rowid();
    db.commit();
    return id;
  }
  // Writes straight into the peer's data directory, with the bytes under objects/<key> and the
  // content type under types/<key>. A key such as "documents/1.html" therefore becomes a
  // subdirectory path.
  void store_object(const std::string& key, const std::string& bytes) {
    write_file((peer.dir().path() / "data" / "objects" / key).string(), bytes);
    write_file((peer.dir().path() / "data" / "types" / key).string(), "text/html");
  }
  httplib::Result get(const std::string& path) { return api.client().Get(path); }
};

// The nonce of the script element the service inserted.
std::string script_nonce(const std::string& page) {
  // Captures the first 32-hex nonce of an inserted script element. It returns "" when there is
  // none, so callers can assert the script is present.
  std::smatch m;
  std::regex re("<script nonce=\"([0-9a-f]{32})\">");
  return std::regex_search(page, m, re) ? m[1].str() : "";
}

// Insertion goes before the first "</head>" only. A later "</head>" inside the body is left alone.
// The match is case-sensitive, so "</HEAD>" is not found and the script goes in front. Empty input
// yields the script alone.
TEST(FrameScriptTest, InsertedBeforeTheFirstHeadEndOrInFront) {
  EXPECT_EQ("<html><head><title>a</title>S</head><p></head></p>",
            service::insert_frame_script("<html><head><title>a</title></head><p></head></p>", "S"));
  EXPECT_EQ("S<p>no head</p>", service::insert_frame_script("<p>no head</p>", "S"));
  EXPECT_EQ("S<HEAD></HEAD>", service::insert_frame_script("<HEAD></HEAD>", "S"));
  EXPECT_EQ("S", service::insert_frame_script("", "S"));
}

TEST(FrameScriptTest, TheAllowedOriginsAreWrittenInAndTheEditPartOnlyInTheEditScript) {
  const std::string& view = service::_IFRAME_HELPER_SCRIPT();
  const std::string& edit = service::_IFRAME_EDIT_SCRIPT();
  Json origins = Json::array();
  for (const std::string& o : service::allowed_origins()) origins.push_back(o);
  for (const std::string* s : {&view, &edit}) {
    EXPECT_NE(std::string::npos, s->find("const ALLOWED_ORIGINS = " + json_text(origins) + ";"));
    EXPECT_EQ(std::string::npos, s->find("/*@")) << "a slot was left";
    EXPECT_EQ(std::string::npos, s->find("</script")) << "would end the script element";
  }
  EXPECT_EQ(std::string::npos, view.find("handlers.execCmd"));
  EXPECT_EQ(std::string::npos, view.find("handlers.getHtml"));
  EXPECT_NE(std::string::npos, edit.find("handlers.execCmd"));
  EXPECT_NE(std::string::npos, edit.find("handlers.getHtml"));
}

TEST_F(DocumentContentTest, ServesTheStoredPageWithTheScriptUnderANoncePolicy) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("rtf", "documents/1.html");
  store_object("documents/1.html", kStored);
  const std::string path = "/api/document-content/" + std::to_string(id);

  // A plain view, without edit, gets the helper script.
  auto view = get(path);
  ASSERT_TRUE(view);
  ASSERT_EQ(200, view->status) << view->body;
  // Even though the stored type is plain "text/html", the frame page is always sent as UTF-8 HTML
  // with nosniff.
  EXPECT_EQ("text/html; charset=utf-8", view->get_header_value("Content-Type"));
  EXPECT_EQ("nosniff", view->get_header_value("X-Content-Type-Options"));
  const std::string nonce = script_nonce(view->body);
  ASSERT_FALSE(nonce.empty()) << view->body.substr(0, 300);
  const std::string element =
      "<script nonce=\"" + nonce + "\">" + service::_IFRAME_HELPER_SCRIPT() + "</script>";
  // replace with a count of 0 inserts the element at the first "</head>", so the body must be the
  // stored page plus the element and nothing else.
  EXPECT_EQ(std::string(kStored).replace(std::string(kStored).find("</head>"), 0, element),
            view->body);
  const std::string policy = view->get_header_value("Content-Security-Policy");
  const std::string origin = "http://127.0.0.1:" + std::to_string(api.port());
  // Scripts run only with this reply's nonce. Fonts come from 'self' and from the service's own
  // loopback origin on the harness port; everything else is 'none' apart from inline styles and
  // the frame ancestors.
  EXPECT_EQ("default-src 'none'; script-src 'nonce-" + nonce +
                "'; style-src 'unsafe-inline'; font-src 'self' " + origin +
                "; base-uri 'none'; form-action 'none'; object-src 'none'; " + kFrameAncestors,
            policy);

  // A second fetch with edit=1 must get a new nonce, the edit script, and a policy naming that new
  // nonce.
  auto again = get(path + "?edit=1");
  ASSERT_EQ(200, again->status);
  const std::string nonce2 = script_nonce(again->body);
  EXPECT_NE(nonce, nonce2) << "a fresh nonce per reply";
  EXPECT_NE(std::string::npos, again->body.find(service::_IFRAME_EDIT_SCRIPT()));
  EXPECT_NE(std::string::npos,
            again->get_header_value("Content-Security-Policy").find("'nonce-" + nonce2 + "'"));
}

// "edit=false" is accepted as a boolean. Without a head the script sits at offset 0, and the
// 11-byte "<p>bare</p>" ends the body, so nothing is appended after it.
TEST_F(DocumentContentTest, StoredHtmlWithoutHeadGetsTheScriptInFront) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("html", "documents/2.html");
  store_object("documents/2.html", "<p>bare</p>");
  auto res = get("/api/document-content/" + std::to_string(id) + "?edit=false");
  ASSERT_EQ(200, res->status) << res->body;
  EXPECT_EQ(0u, res->body.find("<script nonce=\""));
  EXPECT_EQ(res->body.size() - 11, res->body.find("<p>bare</p>"));
}

// An HTML-typed row with no key and an md row with a key get the same refusal on the frame route.
// The raw route and the link route have their own wording for a missing key.
TEST_F(DocumentContentTest, ReadRoutesAnswerTheirRefusals) {
  ASSERT_TRUE(peer.started());
  std::int64_t unkeyed_html = add_doc("html", "", "a");
  std::int64_t text_doc = add_doc("md", "documents/3.html", "b");
  std::int64_t unkeyed_md = add_doc("md", "", "c");
  const std::string none = "999";
  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  const std::string legacy =
      "No file available for this document \xe2\x80\x94 it may be a legacy text-only entry";
  const Case cases[] = {
      {"/api/document-content/" + none, 404, "Document not found"},
      {"/api/document-content/" + std::to_string(unkeyed_html), 404, "Not an HTML/RTF document"},
      {"/api/document-content/" + std::to_string(text_doc), 404, "Not an HTML/RTF document"},
      {"/api/doc/" + none + "/html", 404, "Document not found"},
      {"/api/doc/" + std::to_string(unkeyed_html) + "/html", 404, "No HTML file for this document"},
      {"/api/document-url/" + none, 404, "Document not found"},
      {"/api/document-url/" + std::to_string(unkeyed_md), 404, legacy},
  };
  for (const Case& c : cases) {
    auto res = get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(c.status, res->status) << c.path;
    EXPECT_EQ(json_text(Json{{"detail", c.detail}}), res->body) << c.path;
  }
  // A non-numeric id, a non-boolean edit and a non-integer page each fail request validation with
  // 422 before any lookup.
  for (const char* bad : {"/api/document-content/x", "/api/document-content/1?edit=maybe",
                          "/api/document-url/1?page=two"}) {
    EXPECT_EQ(422, get(bad)->status) << bad;
  }
}

// On the frame route a missing object and bytes that are not UTF-8 both give 502. The raw route
// returns the same non-UTF-8 bytes untouched.
TEST_F(DocumentContentTest, FetchFailuresAre502WithoutTheLink) {
  ASSERT_TRUE(peer.started());
  std::int64_t missing = add_doc("rtf", "documents/404.html", "a");
  std::int64_t latin1 = add_doc("html", "documents/latin1.html", "b");
  store_object("documents/latin1.html", "<p>Caf\xe9 cr\xe8me</p>");

  auto res = get("/api/document-content/" + std::to_string(missing));
  ASSERT_TRUE(res);
  EXPECT_EQ(502, res->status);
  // The detail names the failing call and its status only.
  const std::string detail = body_json(res)["detail"];
  EXPECT_EQ("Could not fetch document: GET /r2/fetch failed: HTTP 404", detail);
  // None of these may appear in the detail: the signature, the expiry, the peer's token or a full
  // URL.
  for (const char* secret : {"sig=", "expires=", "app-secret", "https://"}) {
    EXPECT_EQ(std::string::npos, detail.find(secret)) << secret;
  }

  res = get("/api/document-content/" + std::to_string(latin1));
  EXPECT_EQ(502, res->status);
  EXPECT_EQ(R"({"detail": "Could not fetch document: the stored bytes are not valid UTF-8"})",
            res->body);

  // The unchanged bytes are the stored ones, whatever their encoding, and
  // run nothing; a failed fetch there is the plain 500.
  res = get("/api/doc/" + std::to_string(latin1) + "/html");
  ASSERT_EQ(200, res->status);
  EXPECT_EQ("<p>Caf\xe9 cr\xe8me</p>", res->body);
  // Unlike the frame policy, the raw route allows no script source at all and adds sandbox.
  EXPECT_EQ(std::string("default-src 'none'; style-src 'unsafe-inline'; sandbox; ") + kFrameAncestors,
            res->get_header_value("Content-Security-Policy"));
  EXPECT_EQ("nosniff", res->get_header_value("X-Content-Type-Options"));
  // A fetch failure on the raw route is a plain 500, and its body carries no signature either.
  res = get("/api/doc/" + std::to_string(missing) + "/html");
  EXPECT_EQ(500, res->status);
  EXPECT_EQ(std::string::npos, res->body.find("sig="));
}

TEST_F(DocumentContentTest, TheDocumentLinkIsSignedWithTheAppTokenForAnHour) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("rtf", "documents/7.html", "Title");
  store_object("documents/7.html", kStored);
  // Read before the request, so the expiry the service computes can only be the same or later.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto res = get("/api/document-url/" + std::to_string(id) + "?page=3");
  ASSERT_EQ(200, res->status) << res->body;
  Json reply = body_json(res);
  EXPECT_EQ("rtf", reply["source_type"]);
  EXPECT_EQ("Title", reply["title"]);
  EXPECT_EQ(3, reply["page"]);
  EXPECT_EQ(3600, reply["expires_in"]);
  const std::string url = reply["url"];
  std::smatch m;
  // Captures the base URL, the expiry and a 64-hex signature. The key is percent-encoded, with "/"
  // as %2F.
  ASSERT_TRUE(std::regex_match(
      url, m, std::regex("(.*)/r2/fetch\\?key=documents%2F7\\.html&expires=(\\d+)&sig=([0-9a-f]{64})")))
      << url;
  EXPECT_EQ(peer.base_url(), m[1].str());
  const std::int64_t expires = std::stoll(m[2].str());
  // expires must fall between now+3600 and now+3602, which allows up to two seconds between the
  // test's clock read and the service's.
  EXPECT_GE(expires, now + 3600);
  EXPECT_LE(expires, now + 3602);
  // The signature is recomputed over the unencoded key and expiry with the peer's "app-secret"
  // token and must match. Fetching the link must return the stored bytes.
  EXPECT_EQ(fetch_signature("app-secret", "documents/7.html", expires), m[3].str());
  EXPECT_EQ(kStored, fetch_signed_link(url, 10));

  // Without ?page, the reply still has a page field, set to null.
  res = get("/api/document-url/" + std::to_string(id));
  EXPECT_TRUE(body_json(res)["page"].is_null());
}

// Every origin, including "null", gets exactly one wildcard Allow-Origin and no credentials header
// on a font. A non-font file gets no CORS header, and an unknown font is a 404.
TEST(StaticFontsTest, FontsMayBeReadFromAnyOrigin) {
  TempDir dir;
  write_file(dir.file("fonts/Inbenr.ttf"), "font bytes");
  write_file(dir.file("other.css"), "p{}");
  HarnessOptions options;
  options.static_dir = dir.str();
  ApiHarness api(options);
  for (const char* origin : {"null", "ombrel://localhost", "http://elsewhere.example"}) {
    auto res = api.client().Get("/static/fonts/Inbenr.ttf", {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    EXPECT_EQ("font/ttf", res->get_header_value("Content-Type"));
    EXPECT_EQ(1u, res->get_header_value_count("Access-Control-Allow-Origin")) << origin;
    EXPECT_EQ("*", res->get_header_value("Access-Control-Allow-Origin")) << origin;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials")) << origin;
  }
  auto css = api.client().Get("/static/other.css", {{"Origin", "null"}});
  EXPECT_FALSE(css->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(404, api.client().Get("/static/fonts/Indevr-20.ttf")->status);
}

}  // namespace
}  // namespace ombrel::testing
