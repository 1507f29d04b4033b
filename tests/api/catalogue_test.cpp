// Works and authors catalogue routes over a seeded library file.

#include <gtest/gtest.h>

#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

// Each test gets its own ApiHarness with a fresh library; the helpers send JSON bodies and read
// rows straight from the database.
class CatalogueTest : public ::testing::Test {
 protected:
  httplib::Result get(const std::string& url) { return api.client().Get(url); }
  httplib::Result post(const std::string& url, const std::string& body) {
    return api.client().Post(url, body, "application/json");
  }
  httplib::Result patch(const std::string& url, const std::string& body) {
    return api.client().Patch(url, body, "application/json");
  }
  httplib::Result del(const std::string& url) { return api.client().Delete(url); }

  // One row of SQL as text: the columns joined by "|", NULL for null.
  std::string row(const std::string& sql) {
    Database db = api.db();
    Statement st = db.prepare(sql);
    if (!st.step()) return "<none>";
    std::string out;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i > 0) out += "|";
      out += st.is_null(i) ? "NULL" : st.get_text(i);
    }
    return out;
  }
  // Dereferences query_int's result, so the SQL must return a row, as every COUNT(*) here does.
  std::int64_t count(const std::string& sql) { return *api.db().query_int(sql); }

  ApiHarness api;
};

// ASSERT_TRUE inside a helper returns only from the helper, so a failed request is reported and
// the calling test goes on.
void expect_status(const httplib::Result& res, int status, const std::string& what = "") {
  ASSERT_TRUE(res) << what;
  EXPECT_EQ(status, res->status) << what << ": " << res->body;
}

// ---- Reply shapes ----

TEST_F(CatalogueTest, ReplyShapesInMemberOrder) {
  // The expected bodies are exact text, so member order and the ", " separators belong to each
  // reply's contract. The list takes source_title from the source work, the catalogue adds authors
  // with id, name and role, and the detail view lists authors with role first plus tradition and
  // century.
  api.exec(
      "INSERT INTO works (id, title, language, category, source_work_id, subject, subject_group,"
      " focus, subtype, literary_type) VALUES"
      " (1, 'Gita', 'sa', 'scripture', NULL, 'bhakti', 'General', 'f', 'st', 'poem'),"
      " (2, 'Gita Commentary', 'en', 'commentary', 1, NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO authors (id, name, tradition, century, aliases) VALUES"
      " (5, 'Vyasa', 'Vedic', '-3', 'Veda Vyasa');"
      "INSERT INTO work_authors (work_id, author_id, role) VALUES (1, 5, 'author');");

  EXPECT_EQ(
      R"([{"id": 1, "title": "Gita", "language": "sa", "category": "scripture", "source_work_id": null, "source_title": null}, )"
      R"({"id": 2, "title": "Gita Commentary", "language": "en", "category": "commentary", "source_work_id": 1, "source_title": "Gita"}])",
      get("/api/works")->body);
  EXPECT_EQ(
      R"([{"id": 1, "title": "Gita", "language": "sa", "category": "scripture", "literary_type": "poem", "subtype": "st", "subject": "bhakti", "subject_group": "General", "focus": "f", "authors": [{"id": 5, "name": "Vyasa", "role": "author"}]}, )"
      R"({"id": 2, "title": "Gita Commentary", "language": "en", "category": "commentary", "literary_type": null, "subtype": null, "subject": null, "subject_group": null, "focus": null, "authors": []}])",
      get("/api/works/catalog")->body);
  EXPECT_EQ(
      R"({"id": 2, "title": "Gita Commentary", "language": "en", "category": "commentary", "source_work_id": 1, "subject": null, "subject_group": null, "focus": null, "subtype": null, "literary_type": null, "source_title": "Gita", "authors": []})",
      get("/api/works/2")->body);
  EXPECT_EQ(
      R"({"id": 1, "title": "Gita", "language": "sa", "category": "scripture", "source_work_id": null, "subject": "bhakti", "subject_group": "General", "focus": "f", "subtype": "st", "literary_type": "poem", "source_title": null, "authors": [{"role": "author", "id": 5, "name": "Vyasa", "tradition": "Vedic", "century": "-3"}]})",
      get("/api/works/1")->body);
  // work_count counts the author's links to works.
  EXPECT_EQ(R"([{"id": 5, "name": "Vyasa", "tradition": "Vedic", "century": "-3", "work_count": 1}])",
            get("/api/authors")->body);
  EXPECT_EQ(R"({"subjects": [{"subject": "bhakti", "subject_group": "General"}], "literary_types": ["poem"]})",
            get("/api/works/metadata-options")->body);
}

TEST_F(CatalogueTest, SourceTitleIsNullWhenTheSourceIsGone) {
  // Work 99 does not exist; its id is still returned, with a null source_title.
  api.exec("INSERT INTO works (id, title, source_work_id) VALUES (1, 'Orphan', 99)");
  Json list = body_json(get("/api/works"));
  EXPECT_EQ(99, list[0]["source_work_id"]);
  EXPECT_TRUE(list[0]["source_title"].is_null());
  EXPECT_TRUE(body_json(get("/api/works/1"))["source_title"].is_null());
}

// ---- Creating and updating works ----

TEST_F(CatalogueTest, CreateWorkStoresEveryFieldAndAnswersIdAndTitle) {
  auto res = post("/api/works",
                  R"({"title": "Brahma Sutra", "language": "sa", "category": "source", "subject": "vedanta",)"
                  R"( "subject_group": "Philosophy", "focus": "f", "subtype": "s", "literary_type": "sutra",)"
                  R"( "source_work_id": 42})");
  expect_status(res, 200);
  Json body = body_json(res);
  // The new work is the first row, so it gets id 1, and only id and title come back.
  EXPECT_EQ(R"({"id": 1, "title": "Brahma Sutra"})", res->body);
  // source_work_id 42 is stored although no work 42 exists.
  EXPECT_EQ("Brahma Sutra|sa|source|42|vedanta|Philosophy|f|s|sutra",
            row("SELECT title, language, category, source_work_id, subject, subject_group, focus,"
                " subtype, literary_type FROM works WHERE id = 1"));
}

TEST_F(CatalogueTest, CreateWorkValidation) {
  // member is the name expected at loc[1] of the first validation error.
  struct Case { const char* body; const char* member; };
  const Case cases[] = {
      {R"({})", "title"},
      {R"({"title": null})", "title"},
      {R"({"title": 5})", "title"},
      {R"({"title": "x", "source_work_id": "seven"})", "source_work_id"},
  };
  for (const Case& c : cases) {
    auto res = post("/api/works", c.body);
    expect_status(res, 422, c.body);
    EXPECT_EQ(c.member, body_json(res)["detail"][0]["loc"][1]) << c.body;
  }
  // No refused case wrote a row.
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM works"));
}

TEST_F(CatalogueTest, SubjectGroupInheritance) {
  // Works 1 and 2 are the only sources of inheritance: bhakti has the group General, jnana has
  // none.
  api.exec(
      "INSERT INTO works (id, title, subject, subject_group) VALUES"
      " (1, 'A', 'bhakti', 'General'), (2, 'B', 'jnana', NULL);");
  struct Case { const char* body; const char* want; };
  // A new work with a subject and no group, a null group or an empty group takes the group of an
  // existing work with exactly the same subject; an explicit group is kept as sent.
  const Case cases[] = {
      {R"({"title": "n", "subject": "bhakti"})", "General"},
      {R"({"title": "n", "subject": "bhakti", "subject_group": null})", "General"},
      {R"({"title": "n", "subject": "bhakti", "subject_group": ""})", "General"},
      {R"({"title": "n", "subject": "bhakti", "subject_group": "Own"})", "Own"},
      {R"({"title": "n", "subject": "Bhakti"})", "NULL"},  // subjects compare exactly
      {R"({"title": "n", "subject": "jnana"})", "NULL"},   // no work has a group for it
      {R"({"title": "n", "subject": ""})", "NULL"},
  };
  for (const Case& c : cases) {
    auto res = post("/api/works", c.body);
    expect_status(res, 200, c.body);
    std::int64_t id = body_json(res)["id"].get<std::int64_t>();
    EXPECT_EQ(c.want, row("SELECT subject_group FROM works WHERE id = " + std::to_string(id)))
        << c.body;
    // Each created work is deleted so it cannot lend its subject and group to the following cases.
    api.exec("DELETE FROM works WHERE id = " + std::to_string(id));
  }

  // An update takes the group only when it sends none at all.
  api.exec("INSERT INTO works (id, title, subject, subject_group) VALUES (9, 'C', NULL, 'Old')");
  // Without a subject_group member the update takes work 1's 'General' in place of 'Old'; the next
  // request sends null and keeps null.
  expect_status(patch("/api/works/9", R"({"subject": "bhakti"})"), 200);
  EXPECT_EQ("bhakti|General", row("SELECT subject, subject_group FROM works WHERE id = 9"));
  expect_status(patch("/api/works/9", R"({"subject": "bhakti", "subject_group": null})"), 200);
  EXPECT_EQ("bhakti|NULL", row("SELECT subject, subject_group FROM works WHERE id = 9"));
}

TEST_F(CatalogueTest, UpdateWorkWritesOnlyPresentMembers) {
  const char* seed =
      "DELETE FROM works; INSERT INTO works (id, title, language, category, source_work_id, subject,"
      " subject_group, focus, subtype, literary_type) VALUES"
      " (1, 'T', 'sa', 'c', 3, 's', 'g', 'f', 'st', 'lt');";
  const char* columns =
      "SELECT title, language, category, source_work_id, subject, subject_group, focus, subtype,"
      " literary_type FROM works WHERE id = 1";
  struct Case { const char* body; const char* want; };
  // Only members present in the body are written: null clears a column, an empty string is stored
  // as is, unknown members are ignored, and subject_group null clears the group without
  // inheritance.
  const Case cases[] = {
      {R"({})", "T|sa|c|3|s|g|f|st|lt"},
      {R"({"unknown": 1})", "T|sa|c|3|s|g|f|st|lt"},
      {R"({"language": null})", "T|NULL|c|3|s|g|f|st|lt"},
      {R"({"language": "en", "focus": null})", "T|en|c|3|s|g|NULL|st|lt"},
      {R"({"source_work_id": null, "literary_type": "poem"})", "T|sa|c|NULL|s|g|f|st|poem"},
      {R"({"title": "New", "category": "", "subtype": null})", "New|sa||3|s|g|f|NULL|lt"},
      {R"({"subject_group": null})", "T|sa|c|3|s|NULL|f|st|lt"},
  };
  for (const Case& c : cases) {
    // The seed deletes and reinserts, so every case starts from the same row.
    api.exec(seed);
    auto res = patch("/api/works/1", c.body);
    expect_status(res, 200, c.body);
    EXPECT_EQ(R"({"ok": true})", res->body);
    EXPECT_EQ(c.want, row(columns)) << c.body;
  }

  // An empty body writes nothing at all: the change log stays empty.
  api.exec(seed);
  // The change log is cleared first so the count shows only what this request wrote.
  api.exec("DELETE FROM op_log");
  expect_status(patch("/api/works/1", "{}"), 200);
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM op_log"));
}

TEST_F(CatalogueTest, UpdateWorkFailures) {
  api.exec("INSERT INTO works (id, title) VALUES (1, 'T')");
  auto missing = patch("/api/works/2", R"({"title": "x"})");
  expect_status(missing, 404);
  EXPECT_EQ(R"({"detail": "Work not found"})", missing->body);
  // The work must exist even when the body has nothing to write.
  expect_status(patch("/api/works/2", "{}"), 404, "empty body on a missing work");
  expect_status(patch("/api/works/1", R"({"source_work_id": "x"})"), 422);
  // A non-numeric id fails validation with 422 before any lookup could give 404.
  expect_status(patch("/api/works/abc", "{}"), 422);
  // The title column may not be null: refused with the database's text,
  // nothing written.
  auto null_title = patch("/api/works/1", R"({"title": null, "language": "en"})");
  expect_status(null_title, 400);
  EXPECT_EQ(R"({"detail": "NOT NULL constraint failed: works.title"})", null_title->body);
  // language was never set, so "T|NULL" shows the 'en' sent in the same refused request was not
  // written either.
  EXPECT_EQ("T|NULL", row("SELECT title, language FROM works WHERE id = 1"));
}

// ---- Authors ----

TEST_F(CatalogueTest, AuthorCreateAndUpdate) {
  auto created = post("/api/authors", R"({"name": "Shankara", "tradition": "Advaita"})");
  expect_status(created, 200);
  EXPECT_EQ(R"({"id": 1, "name": "Shankara"})", created->body);

  auto duplicate = post("/api/authors", R"({"name": "Shankara"})");
  expect_status(duplicate, 400);
  // The database's unique-constraint text is passed through as the 400 detail.
  EXPECT_EQ(R"({"detail": "UNIQUE constraint failed: authors.name"})", duplicate->body);
  // name is required when an author is created.
  expect_status(post("/api/authors", R"({"tradition": "x"})"), 422);

  struct Case { const char* body; const char* want; };
  // Unlike a work update, a null member leaves an author column as it was, while an empty string
  // is stored.
  const Case cases[] = {
      {R"({})", "Shankara|Advaita|8|a"},
      {R"({"century": null, "aliases": null})", "Shankara|Advaita|8|a"},
      {R"({"century": "9"})", "Shankara|Advaita|9|a"},
      {R"({"name": "Adi Shankara", "tradition": ""})", "Adi Shankara||8|a"},
  };
  for (const Case& c : cases) {
    // There is no WHERE clause, so this resets every author; at this point there is only one.
    api.exec("UPDATE authors SET name = 'Shankara', tradition = 'Advaita', century = '8', aliases = 'a'");
    auto res = patch("/api/authors/1", c.body);
    expect_status(res, 200, c.body);
    EXPECT_EQ(c.want, row("SELECT name, tradition, century, aliases FROM authors WHERE id = 1"))
        << c.body;
  }
  auto missing = patch("/api/authors/7", R"({"name": "x"})");
  expect_status(missing, 404);
  EXPECT_EQ(R"({"detail": "Author not found"})", missing->body);
  expect_status(patch("/api/authors/7", "{}"), 404);
  // A name already present is refused as it is at creation; nothing written.
  post("/api/authors", R"({"name": "Other"})");
  auto taken = patch("/api/authors/2", R"({"name": "Adi Shankara", "century": "10"})");
  expect_status(taken, 400);
  EXPECT_EQ(R"({"detail": "UNIQUE constraint failed: authors.name"})", taken->body);
  // The century sent with the refused name was not written.
  EXPECT_EQ("Other|NULL", row("SELECT name, century FROM authors WHERE id = 2"));
}

TEST_F(CatalogueTest, LinkingCountsEveryRole) {
  api.exec(
      "INSERT INTO works (id, title) VALUES (1, 'W');"
      "INSERT INTO authors (id, name) VALUES (1, 'A');");
  // Linking the same work, author and role twice answers ok both times and keeps one link, so
  // work_count stays 1; a second role for the same pair adds a link and makes it 2.
  for (int i = 0; i < 2; ++i) {
    auto res = post("/api/works/1/authors", R"({"author_id": 1, "role": "author"})");
    expect_status(res, 200);
    EXPECT_EQ(R"({"ok": true})", res->body);
  }
  EXPECT_EQ(1, body_json(get("/api/authors"))[0]["work_count"]);
  expect_status(post("/api/works/1/authors", R"({"author_id": 1, "role": "translator"})"), 200);
  EXPECT_EQ(2, body_json(get("/api/authors"))[0]["work_count"]);
  // Neither side need exist.
  expect_status(post("/api/works/77/authors", R"({"author_id": 88, "role": "author"})"), 200);
  // Three links: work 1 and author 1 as author and as translator, and 77 with 88 as author.
  EXPECT_EQ(3, count("SELECT COUNT(*) FROM work_authors"));
  // role is required when linking.
  expect_status(post("/api/works/1/authors", R"({"author_id": 1})"), 422);

  // Removing takes the one role named.
  expect_status(del("/api/works/1/authors/1?role=translator"), 200);
  EXPECT_EQ("author", row("SELECT group_concat(role) FROM work_authors WHERE work_id = 1"));
  // A role with no matching link is not an error.
  expect_status(del("/api/works/1/authors/1?role=nothing"), 200);
  auto no_role = del("/api/works/1/authors/1");
  expect_status(no_role, 422);
  // The missing query parameter is reported at loc ["query", "role"].
  EXPECT_EQ(Json::parse(R"(["query", "role"])"), body_json(no_role)["detail"][0]["loc"]);
  // Two links remain: 1/1 as author and 77/88 as author.
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM work_authors"));
}

// ---- Text filters and limits ----

TEST_F(CatalogueTest, TextFilterIsABoundLikeKeepingItsWildcards) {
  // The titles pit LIKE wildcards and case against each other: '100% Pure' against '100 Pure',
  // 'a_b' against 'axb', and a quote in "it's".
  api.exec(
      "INSERT INTO works (id, title, category) VALUES"
      " (1, 'Bhagavad GITA', 'scripture'), (2, 'gita rahasya', 'commentary'),"
      " (3, '100% Pure', NULL), (4, '100 Pure', NULL), (5, 'a_b', NULL), (6, 'axb', NULL),"
      " (7, 'it''s', NULL);"
      "INSERT INTO authors (id, name) VALUES (1, 'Madhva'), (2, 'MADHAVA'), (3, 'x_y'), (4, 'xzy');");
  struct Case { const char* url; std::vector<int> ids; };
  // q matches case-insensitively and keeps the LIKE meaning of % and _, so "100%" finds both '100'
  // titles and "a_b" also finds 'axb'. Lists sort in plain byte order: '100 Pure' before '100%
  // Pure' because a space sorts before '%', and 'MADHAVA' before 'Madhva' because 'A' sorts before
  // 'd'. The quote and the SQL text in q are bound values: that text finds no title and all seven
  // works remain.
  const Case cases[] = {
      {"/api/works?q=gita", {1, 2}},
      {"/api/works?q=GiTa&category=scripture", {1}},
      {"/api/works?category=commentary", {2}},
      {"/api/works?q=", {4, 3, 1, 5, 6, 2, 7}},
      {"/api/works?q=100%25", {4, 3}},        // '%' matches any run, also an empty one
      {"/api/works?q=a_b", {5, 6}},           // '_' matches one character
      {"/api/works?q=it's", {7}},
      {"/api/works?q=%27%29%3B%20DROP%20TABLE%20works%3B--", {}},
      {"/api/authors?q=madh", {2, 1}},
      {"/api/authors?q=x_y", {3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const Json& w : body_json(get(c.url))) got.push_back(w["id"].get<int>());
    EXPECT_EQ(c.ids, got) << c.url;
  }
  EXPECT_EQ(7, count("SELECT COUNT(*) FROM works"));
}

TEST_F(CatalogueTest, ListLimits) {
  // 250 works and 600 authors, numbered with three digits so text order is number order.
  api.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)"
      " INSERT INTO works (title) SELECT 'Gita ' || printf('%03d', i) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
      " INSERT INTO authors (name) SELECT 'Author ' || printf('%03d', i) FROM n;");
  struct Case { const char* url; size_t size; };
  // A q filter caps both lists at 50; without one, works stop at 200 and authors at 500, and the
  // catalogue has no cap.
  const Case cases[] = {
      {"/api/works?q=gita", 50},
      {"/api/works", 200},
      {"/api/authors?q=author", 50},
      {"/api/authors", 500},
      {"/api/works/catalog", 250},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size, body_json(get(c.url)).size()) << c.url;
  // "Gita 001" first shows the capped list keeps the lowest titles.
  EXPECT_EQ("Gita 001", body_json(get("/api/works"))[0]["title"]);
}

// ---- Catalogue ----

TEST_F(CatalogueTest, CatalogueLetterAndAuthorFilters) {
  // Work 5 has an empty title, and work 3's only link points at author 9, which does not exist.
  api.exec(
      "INSERT INTO works (id, title) VALUES (1, 'Bhagavad Gita'), (2, 'brahma sutra'),"
      " (3, 'Upanishad'), (4, 'ऋग्वेद'), (5, '');"
      "INSERT INTO authors (id, name) VALUES (1, 'Vyasa'), (2, 'Badarayana');"
      "INSERT INTO work_authors (work_id, author_id, role) VALUES"
      " (1, 1, 'author'), (2, 2, 'author'), (2, 1, 'compiler'), (3, 9, 'author');");
  struct Case { const char* query; std::vector<int> ids; };
  // The catalogue sorts without regard to case, so 'brahma sutra' comes before 'Upanishad', with
  // the empty title first. letter matches the first character for either case of these ASCII
  // letters, a two-character letter matches nothing, an empty one filters nothing, and author_id
  // and letter combine.
  const Case cases[] = {
      {"", {5, 1, 2, 3, 4}},
      {"?letter=b", {1, 2}},
      {"?letter=B", {1, 2}},
      {"?letter=bh", {}},
      {"?letter=", {5, 1, 2, 3, 4}},
      {"?letter=%E0%A4%8B", {4}},
      {"?author_id=1", {1, 2}},
      {"?author_id=9", {3}},  // a link to an author that is gone still counts
      {"?author_id=1&letter=u", {}},
      {"?author_id=2&letter=B", {2}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const Json& w : body_json(get(std::string("/api/works/catalog") + c.query))) {
      got.push_back(w["id"].get<int>());
    }
    EXPECT_EQ(c.ids, got) << c.query;
  }
  // The filtered catalogue keeps every author of a kept work.
  Json one = body_json(get("/api/works/catalog?author_id=2"));
  // The filter picks works, not links: work 2 still lists both of its authors.
  EXPECT_EQ(2u, one[0]["authors"].size());
  // The kept work shows no author because author 9 does not exist.
  EXPECT_TRUE(body_json(get("/api/works/catalog?author_id=9"))[0]["authors"].empty());
  // A non-integer author_id is refused.
  expect_status(get("/api/works/catalog?author_id=x"), 422);
}

TEST_F(CatalogueTest, StableOrderOfEqualTitlesAndOfAuthors) {
  // Ids and author ids deliberately out of link order.
  api.exec(
      "INSERT INTO works (id, title) VALUES (30, 'same'), (10, 'Same'), (20, 'SAME'), (5, 'other');"
      "INSERT INTO authors (id, name) VALUES (1, 'Zed'), (2, 'Amy'), (3, 'Mo');"
      "INSERT INTO work_authors (work_id, author_id, role) VALUES"
      " (10, 3, 'author'), (10, 1, 'author'), (10, 2, 'translator'), (10, 1, 'editor');");
  // Three rounds show the order does not vary between requests.
  for (int round = 0; round < 3; ++round) {
    Json list = body_json(get("/api/works/catalog"));
    std::vector<int> ids;
    for (const Json& w : list) ids.push_back(w["id"].get<int>());
    // Titles equal apart from case fall back to id order in the catalogue: 'Same' 10, 'SAME' 20,
    // 'same' 30, after 'other'.
    EXPECT_EQ((std::vector<int>{5, 10, 20, 30}), ids);
    std::vector<std::string> authors;
    for (const Json& a : list[1]["authors"]) {
      authors.push_back(a["name"].get<std::string>() + "/" + a["role"].get<std::string>());
    }
    // Authors come in the order their links were inserted, not by id, name or role, and the detail
    // view gives the same order.
    EXPECT_EQ((std::vector<std::string>{"Mo/author", "Zed/author", "Amy/translator", "Zed/editor"}),
              authors);
    std::vector<std::string> detail;
    Json work = body_json(get("/api/works/10"));
    for (const Json& a : work["authors"]) {
      detail.push_back(a["name"].get<std::string>() + "/" + a["role"].get<std::string>());
    }
    EXPECT_EQ(authors, detail);
  }
  // Byte order puts 'SAME' (20) before 'Same' (10), then 'other' (5), then 'same' (30).
  std::vector<int> listed;
  for (const Json& w : body_json(get("/api/works"))) listed.push_back(w["id"].get<int>());
  EXPECT_EQ((std::vector<int>{20, 10, 5, 30}), listed);  // plain text order, then id
}

TEST_F(CatalogueTest, LiteralPathsComeBeforeTheWorkId) {
  api.exec("INSERT INTO works (id, title, subject, literary_type) VALUES (1, 'W', 's', 't')");
  struct Case { const char* url; int status; const char* first_member; };
  // The literal routes catalog and metadata-options must be matched before the numeric id route,
  // and a non-numeric id gives 422 rather than 404. first_member checks the first key of object
  // replies; the catalogue reply is an array.
  const Case cases[] = {
      {"/api/works/catalog", 200, ""},
      {"/api/works/metadata-options", 200, "subjects"},
      {"/api/works/1", 200, "id"},
      {"/api/works/1/structure", 200, "folders"},
      {"/api/works/2", 404, "detail"},
      {"/api/works/other", 422, "detail"},
  };
  for (const Case& c : cases) {
    auto res = get(c.url);
    expect_status(res, c.status, c.url);
    Json body = body_json(res);
    if (body.is_object()) {
      EXPECT_EQ(c.first_member, body.begin().key()) << c.url;
    } else {
      EXPECT_TRUE(body.is_array()) << c.url;
    }
  }
  EXPECT_EQ(R"({"detail": "Work not found"})", get("/api/works/2")->body);
}

TEST_F(CatalogueTest, MetadataOptions) {
  api.exec(
      "INSERT INTO works (id, title, subject, subject_group, literary_type) VALUES"
      " (1, 'a', 'yoga', 'Practice', 'sutra'), (2, 'b', 'bhakti', 'General', ''),"
      " (3, 'c', 'yoga', 'Practice', 'sutra'), (4, 'd', 'yoga', NULL, 'poem'),"
      " (5, 'e', '', 'X', NULL), (6, 'f', NULL, 'Y', 'epic');");
  // Each distinct subject and group pair is listed, leaving out pairs whose subject is empty or
  // NULL; yoga appears twice because a NULL group forms its own pair, sorted before 'Practice'.
  // Literary types are distinct and sorted, without empty or NULL ones.
  EXPECT_EQ(
      R"({"subjects": [{"subject": "bhakti", "subject_group": "General"}, {"subject": "yoga", "subject_group": null}, )"
      R"({"subject": "yoga", "subject_group": "Practice"}], "literary_types": ["epic", "poem", "sutra"]})",
      get("/api/works/metadata-options")->body);
}

// ---- Structure and deletion ----

TEST_F(CatalogueTest, StructureBeforeAndAfterAFolderRoot) {
  // All of work 1's documents sit in folder G, and no folder is tagged with the work yet.
  api.exec(
      "INSERT INTO works (id, title) VALUES (1, 'Gita'), (2, 'Empty');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order, work_id) VALUES"
      " (1, 'G', 'second', '', 'G/b.html', 20, 1), (2, 'G', 'first', '', 'G/a.html', NULL, 1),"
      " (3, 'G', 'third', '', 'G/c.html', 10, 1);");
  // With no folder root, the three documents of G yield a single root, document 2, whose
  // sort_order is NULL.
  EXPECT_EQ(
      R"({"folders": [], "doc_roots": [{"id": 2, "title": "first", "rel_path": "G/a.html", "folder_path": "G"}]})",
      get("/api/works/1/structure")->body);
  EXPECT_EQ(R"({"folders": [], "doc_roots": []})", get("/api/works/2/structure")->body);

  // A tag of a folder that does not exist is no root to show.
  api.exec("INSERT INTO folder_metadata (folder_path, work_id) VALUES ('Gone', 1)");
  EXPECT_EQ(1u, body_json(get("/api/works/1/structure"))["doc_roots"].size());

  api.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES (1, 'G', '01_G', ''), (2, 'B', 'B', '');"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES"
      " ('G', 1, NULL), ('B', 1, NULL), ('G/sub', 1, 'sub');");
  // Folders are ordered by path, not name: 'B' before 'G' although '01_G' sorts before 'B'.
  // 'G/sub' is not listed, and doc_roots is now empty though G's documents still name work 1.
  EXPECT_EQ(
      R"({"folders": [{"name": "B", "path": "B"}, {"name": "01_G", "path": "G"}], "doc_roots": []})",
      get("/api/works/1/structure")->body);

  // Documents naming a work id that is gone give nothing.
  api.exec("UPDATE docs SET work_id = 99 WHERE id = 1");
  // No work 99 exists, and document 1 naming it gives no roots.
  EXPECT_EQ(R"({"folders": [], "doc_roots": []})", get("/api/works/99/structure")->body);
}

TEST_F(CatalogueTest, DeleteRefusedWhileTheWorkHasRoots) {
  // roots is the count the refusal must state: each folder tag and each document linked to the
  // work, whether marked as a root or not.
  struct Case { const char* name; const char* seed; std::int64_t roots; };
  const Case cases[] = {
      {"folder root", "INSERT INTO folder_metadata (folder_path, work_id) VALUES ('G', 1)", 1},
      {"document marked as root",
       "INSERT INTO docs (folder_path, title, body, rel_path, work_id, is_work_root, relative_path)"
       " VALUES ('', 'd', '', 'd.html', 1, 1, NULL)", 1},
      {"document linked on its own",
       "INSERT INTO docs (folder_path, title, body, rel_path, work_id) VALUES ('', 'd', '', 'd.html', 1)",
       1},
      {"two folders and a document",
       "INSERT INTO folder_metadata (folder_path, work_id) VALUES ('G', 1), ('H', 1);"
       "INSERT INTO docs (folder_path, title, body, rel_path, work_id, is_work_root)"
       " VALUES ('', 'd', '', 'd.html', 1, 1)", 3},
  };
  for (const Case& c : cases) {
    // Every case starts from one work with one author link.
    api.exec(
        "DELETE FROM works; DELETE FROM docs; DELETE FROM folder_metadata; DELETE FROM work_authors;"
        "INSERT INTO works (id, title) VALUES (1, 'W');"
        "INSERT INTO work_authors (work_id, author_id, role) VALUES (1, 1, 'author');");
    api.exec(c.seed);
    auto res = del("/api/works/1");
    expect_status(res, 409, c.name);
    const std::string refusal = "Cannot delete: " + std::to_string(c.roots) +
                                " root(s) linked to this work. Unlink them first.";
    EXPECT_EQ(refusal, body_json(res)["detail"]) << c.name;
    // The refused delete keeps both the work and its author link.
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM works")) << c.name;
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM work_authors")) << c.name;
  }
}

TEST_F(CatalogueTest, DeleteLeavesPartsBelowARootPointingAtTheOldId) {
  // Work 2 derives from work 1; the folder tag and the document of work 1 both carry a
  // relative_path, and here they do not block the delete.
  api.exec(
      "INSERT INTO works (id, title) VALUES (1, 'W'), (2, 'Derived');"
      "UPDATE works SET source_work_id = 1 WHERE id = 2;"
      "INSERT INTO work_authors (work_id, author_id, role) VALUES (1, 1, 'author'), (2, 1, 'author');"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES ('G/sub', 1, 'sub');"
      "INSERT INTO docs (folder_path, title, body, rel_path, work_id, relative_path)"
      " VALUES ('G/sub', 'd', '', 'G/sub/d.html', 1, 'sub/d.html');");
  auto res = del("/api/works/1");
  expect_status(res, 200);
  EXPECT_EQ(R"({"ok": true})", res->body);
  // Only work 2 remains, with its own author link.
  EXPECT_EQ("2", row("SELECT group_concat(id) FROM works"));
  EXPECT_EQ("2", row("SELECT group_concat(work_id) FROM work_authors"));
  // The document and folder tag below the root keep work_id 1 after the work is gone.
  EXPECT_EQ("1|1", row("SELECT (SELECT work_id FROM docs), (SELECT work_id FROM folder_metadata)"));
  // The derived work's source_title is now null.
  EXPECT_TRUE(body_json(get("/api/works"))[0]["source_title"].is_null());
  // Deleting a work that does not exist still answers 200.
  expect_status(del("/api/works/1"), 200, "no such work");
}

// ---- Document metadata ----

TEST_F(CatalogueTest, DocumentMetadataWritesBothMembers) {
  api.exec(
      "INSERT INTO docs (id, folder_path, title, body, rel_path, work_id, chapter, relative_path,"
      " is_work_root) VALUES (1, 'G', 'd', '', 'G/d.html', 3, 'one', 'd.html', 1)");
  struct Case { const char* body; const char* want; };
  // Both members are written on every call, so one left out of the body becomes NULL, unlike a
  // work update; relative_path and is_work_root are never touched.
  const Case cases[] = {
      {R"({"work_id": 5, "chapter": "two"})", "5|two|d.html|1"},
      {R"({"work_id": 5})", "5|NULL|d.html|1"},
      {R"({"chapter": "x"})", "NULL|x|d.html|1"},
      {R"({})", "NULL|NULL|d.html|1"},
      {R"({"work_id": null, "chapter": null})", "NULL|NULL|d.html|1"},
  };
  for (const Case& c : cases) {
    // Reset before each case so any NULL comes from this request alone.
    api.exec("UPDATE docs SET work_id = 3, chapter = 'one'");
    auto res = patch("/api/documents/1/metadata", c.body);
    expect_status(res, 200, c.body);
    EXPECT_EQ(c.want, row("SELECT work_id, chapter, relative_path, is_work_root FROM docs"))
        << c.body;
  }
  auto missing = patch("/api/documents/2/metadata", R"({"work_id": 1})");
  expect_status(missing, 404);
  EXPECT_EQ(R"({"detail": "Document not found"})", missing->body);
  // A non-integer work_id is refused.
  expect_status(patch("/api/documents/1/metadata", R"({"work_id": "x"})"), 422);
}

TEST_F(CatalogueTest, ADocumentLinkedThroughItsMetadataIsARootOfTheWork) {
  api.exec(
      "INSERT INTO works (id, title) VALUES (1, 'W');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (1, '', 'd', '', 'd.html');");
  // Setting work_id through the metadata route makes the document a root of work 1: the delete is
  // refused and the structure lists it, and clearing the link lets the delete through.
  expect_status(patch("/api/documents/1/metadata", R"({"work_id": 1, "chapter": null})"), 200);
  expect_status(del("/api/works/1"), 409);
  EXPECT_EQ(1u, body_json(get("/api/works/1/structure"))["doc_roots"].size());
  expect_status(patch("/api/documents/1/metadata", R"({"work_id": null})"), 200);
  expect_status(del("/api/works/1"), 200);
}

}  // namespace
}  // namespace ombrel::testing
