// The conventions every route follows: validation, errors, cross-origin
// rules, routing precedence and streams.

#include <gtest/gtest.h>

#include <stdexcept>

#include "service/http/records.h"
#include "service/http/replies.h"
#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

using service::App;
using service::Call;

// Builds harness options whose extra_routes callback registers test-only routes on the App beside
// the service's own; the fixture below passes it, so every test here sees both sets.
HarnessOptions with_test_routes() {
  HarnessOptions o;
  o.extra_routes = [](App& app) {
    // The {item_id:int} template is registered before the literal catalog route, yet
    // LiteralSegmentWinsOverTemplate expects the literal to win for "catalog", so precedence
    // cannot come from registration order.
    app.add("GET", "/api/test/items/{item_id:int}", [](Call& c) {
      service::reply_json(c.res, Json{{"route", "template"}, {"id", c.path_int("item_id")}});
    });
    app.add("GET", "/api/test/items/catalog", [](Call& c) {
      service::reply_json(c.res, Json{{"route", "literal"}});
    });
    // The message "boom" must not reach the client: UncaughtFailureIsPlainTextWithCorsHeaders
    // checks the 500 body for it.
    app.add("GET", "/api/test/boom", [](Call&) -> void { throw std::runtime_error("boom"); });
    // A write that the database refuses for want of room: the file may not
    // grow by a page.
    app.add("POST", "/api/test/fill", [](Call& c) {
      Database db(c.ctx.db_path);
      // page_count is the database's current size in pages; value_or(0) covers a query that yields
      // no value.
      const std::int64_t pages = db.query_int("PRAGMA page_count").value_or(0);
      db.exec("PRAGMA max_page_count = " + std::to_string(pages));
      db.exec("CREATE TABLE filler (x BLOB)");
      // A million-byte blob needs pages beyond the cap, so this insert fails;
      // RefusalsCarryCorsHeaders expects 507 with a disk-space detail and no filler table
      // afterwards, so the CREATE above does not survive either.
      db.exec("INSERT INTO filler VALUES (zeroblob(1000000))");
      db.commit();
      // Reached only if the insert succeeded; the test expects this route never to answer 200.
      service::reply_ok(c.res);
    });
    app.add("POST", "/api/test/stream", [](Call& c) {
      service::reply_stream(c.res, [](service::EventSink& events) {
        events.send(Json{{"type", "status"}, {"message", "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbf"}});
        events.send(Json{{"type", "done"}});
      });
    });
    app.add("POST", "/api/test/stream-fails", [](Call& c) {
      service::reply_stream(c.res, [](service::EventSink& events) {
        events.send(Json{{"type", "status"}, {"message", "working"}});
        // Thrown after one event has gone out; FailureEscapingAStreamEndsTheBody expects the body
        // to stop after that line, with no error line added, and the server to keep answering.
        throw std::runtime_error("escaped");
      });
    });
  };
  return o;
}

class HttpConventionsTest : public ::testing::Test {
 protected:
  // Google Test builds a fresh fixture for each test, so each test gets its own harness and
  // routes.
  ApiHarness api{with_test_routes()};
};

// Only category is missing, so the detail list has exactly one entry; its loc names the request
// part first, then the member.
TEST_F(HttpConventionsTest, MissingRequiredMemberAnswers422WithList) {
  auto res = api.client().Post("/api/tree/categorize", R"({"folder_paths": ["A"]})",
                               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(422, res->status);
  Json body = body_json(res);
  ASSERT_TRUE(body["detail"].is_array());
  ASSERT_EQ(1u, body["detail"].size());
  EXPECT_EQ(Json::parse(R"(["body", "category"])"), body["detail"][0]["loc"]);
}

TEST_F(HttpConventionsTest, BadBodiesAnswer422) {
  struct Case {
    const char* body;
    const char* why;
  };
  // Each body breaks one rule, named in why for the failure message; the last keeps category null
  // so the text-valued folder_paths is the part at fault.
  const Case cases[] = {
      {"not json", "malformed JSON"},
      {"[1, 2]", "not an object"},
      {R"({"category": "x", "doc_ids": ["one"]})", "list member of the wrong type"},
      {R"({"category": 5})", "text member given a number"},
      {R"({"category": null, "folder_paths": "A"})", "list member given text"},
  };
  for (const Case& c : cases) {
    auto res = api.client().Post("/api/tree/categorize", c.body, "application/json");
    ASSERT_TRUE(res) << c.why;
    EXPECT_EQ(422, res->status) << c.why;
    EXPECT_TRUE(body_json(res)["detail"].is_array()) << c.why;
  }
}

TEST_F(HttpConventionsTest, UnknownPathIs404AndOtherMethodIs405) {
  auto missing = api.client().Get("/api/no-such-route");
  ASSERT_TRUE(missing);
  EXPECT_EQ(404, missing->status);
  EXPECT_TRUE(body_json(missing)["detail"].is_string());

  // The path /api/tree exists for another method, hence 405 rather than 404; both refusals carry
  // detail as a string, not as the validation list.
  auto wrong = api.client().Delete("/api/tree");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(405, wrong->status);
  EXPECT_TRUE(body_json(wrong)["detail"].is_string());
}

TEST_F(HttpConventionsTest, LiteralSegmentWinsOverTemplate) {
  // The literal route answers without an id; the template one converts "42" to the integer 42
  // through path_int.
  EXPECT_EQ("literal", body_json(api.client().Get("/api/test/items/catalog"))["route"]);
  Json t = body_json(api.client().Get("/api/test/items/42"));
  EXPECT_EQ("template", t["route"]);
  EXPECT_EQ(42, t["id"]);
}

// The route matches but "abc" fails integer conversion, so the reply is a validation 422 with loc
// ["path", "doc_id"] rather than 404.
TEST_F(HttpConventionsTest, NonIntegerPathParameterIs422) {
  auto res = api.client().Get("/api/doc/abc");
  ASSERT_TRUE(res);
  EXPECT_EQ(422, res->status);
  EXPECT_EQ(Json::parse(R"(["path", "doc_id"])"), body_json(res)["detail"][0]["loc"]);
}

TEST_F(HttpConventionsTest, AllowedOriginsAreEchoedWithCredentials) {
  // Each allowed origin is echoed exactly, never as "*", because browsers do not accept a wildcard
  // origin alongside Allow-Credentials: true.
  for (const char* origin : {"ombrel://localhost", "http://ombrel.localhost",
                             "https://ombrel.localhost", "http://localhost", "http://localhost:8000",
                             "http://127.0.0.1", "http://127.0.0.1:8000"}) {
    auto res = api.client().Get("/api/health", {{"Origin", origin}});
    ASSERT_TRUE(res) << origin;
    EXPECT_EQ(200, res->status) << origin;
    EXPECT_EQ(origin, res->get_header_value("Access-Control-Allow-Origin")) << origin;
    EXPECT_EQ("true", res->get_header_value("Access-Control-Allow-Credentials")) << origin;
  }
}

// The GET is served, but without an allow-origin header a browser keeps the reply from the foreign
// page.
TEST_F(HttpConventionsTest, ForeignOriginIsServedOnGetWithoutPermission) {
  auto res = api.client().Get("/api/health", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

// Unlike the GET above, a write from a foreign origin is not served at all: 403 with a fixed
// detail and no allow-origin header.
TEST_F(HttpConventionsTest, ForeignOriginOnWriteIsRefused) {
  auto res = api.client().Post("/api/tree/categorize", {{"Origin", "http://evil.example"}},
                               R"({"category": null})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(403, res->status);
  EXPECT_EQ("Origin not allowed", body_json(res)["detail"]);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(HttpConventionsTest, PreflightEchoesMethodAndHeaders) {
  httplib::Headers h = {{"Origin", "ombrel://localhost"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type,x-custom"}};
  // Allow-Headers echoes the requested list verbatim, custom header included; Allow-Methods is
  // only checked to contain POST.
  auto ok = api.client().Options("/api/tree/categorize", h);
  ASSERT_TRUE(ok);
  EXPECT_EQ(200, ok->status);
  EXPECT_EQ("ombrel://localhost", ok->get_header_value("Access-Control-Allow-Origin"));
  EXPECT_EQ("content-type,x-custom", ok->get_header_value("Access-Control-Allow-Headers"));
  EXPECT_NE(std::string::npos, ok->get_header_value("Access-Control-Allow-Methods").find("POST"));

  h = {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}};
  // Only the missing allow-origin header is checked; the status of the refused preflight is left
  // open.
  auto refused = api.client().Options("/api/tree", h);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
}

TEST_F(HttpConventionsTest, WrongHostIsRefused) {
  // A foreign name, the loopback address without a port, and the right name with a wrong port all
  // get 421.
  for (const char* host : {"evil.example:1234", "127.0.0.1", "localhost:1"}) {
    auto res = api.client().Get("/api/health", {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(421, res->status) << host;
  }
  auto ok = api.client().Get("/api/health",
                             {{"Host", "localhost:" + std::to_string(api.port())}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(200, ok->status);
}

// A failure that no handler catches is a plain-text 500 without its
// internals, and a page of an allowed origin can still read it.
TEST_F(HttpConventionsTest, UncaughtFailureIsPlainTextWithCorsHeaders) {
  auto res = api.client().Get("/api/test/boom", {{"Origin", "ombrel://localhost"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(500, res->status);
  // Position 0 means the type starts with text/plain, so a charset parameter may follow.
  EXPECT_EQ(0u, res->get_header_value("Content-Type").find("text/plain"));
  EXPECT_EQ("ombrel://localhost", res->get_header_value("Access-Control-Allow-Origin"));
  EXPECT_EQ("true", res->get_header_value("Access-Control-Allow-Credentials"));
  EXPECT_EQ(std::string::npos, res->body.find("boom"));
}

// Every refusal carries the cross-origin headers of a success: unknown
// path, other method, failed validation, refused body, full disk.
TEST_F(HttpConventionsTest, RefusalsCarryCorsHeaders) {
  const httplib::Headers origin = {{"Origin", "ombrel://localhost"}};
  struct Case {
    const char* what;
    httplib::Result res;
    int status;
  };
  httplib::Headers encoded = origin;
  // The gzip header alone is refused with 415, although the body "{}" is plain.
  encoded.emplace("Content-Encoding", "gzip");
  // The requests are made while the array is initialized, in order, before any check runs.
  Case cases[] = {
      {"unknown path", api.client().Get("/api/no-such-route", origin), 404},
      {"other method", api.client().Delete("/api/tree", origin), 405},
      {"validation", api.client().Post("/api/tree/categorize", origin, "{}", "application/json"), 422},
      {"encoded body", api.client().Post("/api/tree/categorize", encoded, "{}", "application/json"), 415},
      {"full disk", api.client().Post("/api/test/fill", origin, "{}", "application/json"), 507},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(c.res) << c.what;
    EXPECT_EQ(c.status, c.res->status) << c.what;
    EXPECT_EQ("ombrel://localhost", c.res->get_header_value("Access-Control-Allow-Origin")) << c.what;
    // Every refusal, whatever its status, still has a JSON detail.
    EXPECT_FALSE(body_json(c.res)["detail"].is_null()) << c.what;
  }
  EXPECT_EQ("Not enough disk space to save the change", body_json(cases[4].res)["detail"]);
  // The refused write left nothing behind.
  EXPECT_EQ(0, api.db().query_int("SELECT count(*) FROM sqlite_master WHERE name = 'filler'"));
}

TEST_F(HttpConventionsTest, StreamLinesAreAsciiJson) {
  auto res = api.client().Post("/api/test/stream", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("application/x-ndjson", res->get_header_value("Content-Type"));
  // One JSON object per line, each ended by a newline, with a space after each colon and comma.
  EXPECT_EQ(
      "{\"type\": \"status\", \"message\": \"\\u0986\\u09ae\\u09bf\"}\n{\"type\": \"done\"}\n",
      res->body);
}

TEST_F(HttpConventionsTest, FailureEscapingAStreamEndsTheBody) {
  auto res = api.client().Post("/api/test/stream-fails", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ("{\"type\": \"status\", \"message\": \"working\"}\n", res->body);
  // The server is still up.
  EXPECT_EQ(200, api.client().Get("/api/health")->status);
}

// Browsers ask for Brotli or gzip; replies stay plain (compressing a long
// document took seconds while loopback carries it in milliseconds).
TEST_F(HttpConventionsTest, RepliesAreNotCompressed) {
  // hex(zeroblob(100000)) is 200000 '0' characters; replacing each with "a " gives 400000
  // characters, the size checked below.
  api.exec("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES "
           "(1, '', 't', replace(hex(zeroblob(100000)), '0', 'a '), 't.txt')");
  for (const char* accept : {"br", "gzip", "gzip, deflate, br"}) {
    auto res = api.client().Get("/api/doc/1", {{"Accept-Encoding", accept}});
    ASSERT_TRUE(res) << accept;
    EXPECT_EQ(200, res->status) << accept;
    // No encoding is applied whichever of these the client accepts, and the body arrives whole.
    EXPECT_FALSE(res->has_header("Content-Encoding")) << accept;
    EXPECT_EQ(400000u, body_json(res)["body"].get<std::string>().size()) << accept;
  }
}

}  // namespace
}  // namespace ombrel::testing
