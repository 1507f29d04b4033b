// Fuzz target of the full-text query cleaning and building, the snippet
// markup and the phrase completion.
//
// Every input is built into the query of each search mode and run against a
// small in-memory library with the service's own full-text tables: the
// query is either accepted or rejected with an error that the search route
// answers as its 400 "Search error: ..." (never a 500, never a crash). The
// query of every mode is accepted unless the input holds a NUL character,
// where the database's text ends: words the bare-word syntax would reject
// are written as quoted phrases. The same input goes through the
// autocomplete query and matcher, the folder filter and the snippet markup,
// whose output may hold no markup but <mark> and </mark>.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "ombrel/core/unicode.h"
#include "ombrel/search/fts_query.h"
#include "service/db/schema.h"
#include "service/search/search.h"
#include "service/search/text.h"

namespace {

using ombrel::Database;
using ombrel::DbError;
using ombrel::Statement;
namespace search = ombrel::search;
namespace service = ombrel::service;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

Database& library() {
  static Database* db = [] {
    auto* d = new Database(":memory:");
    service::init_db_schema(*d);
    d->exec(
        "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
        " (1, 'Veda', 'hymn', '## The Hymn ṛta **seers** by the quiet river <b> & co', 'Veda/1'),"
        " (2, 'Veda/C', 'vowel', 'pitṝn ṝta well being', 'Veda/C/2'),"
        " (3, 'A_B', 'gita', 'धर्मक्षेत्रे कुरुक्षेत्रे समवेता युयुत्सवः', 'A_B/3'),"
        " (4, 'a_b', 'song', 'আমার সোনার বাংলা ಕನ್ನಡ ನಾಡು', 'a_b/4');");
    d->commit();
    return d;
  }();
  return *db;
}

// Runs both passes; a failure must be one the route answers as its 400.
// Returns false when the exact pass was rejected.
bool run_passes(Database& db, const std::string& query) {
  static const std::vector<std::int64_t> filter = {1, 3};
  bool accepted = true;
  for (const char* table : {"docs_fts", "docs_fts_nd"}) {
    for (const std::vector<std::int64_t>* f : {static_cast<const std::vector<std::int64_t>*>(nullptr), &filter}) {
      try {
        for (const service::SearchHit& hit : service::search_pass(db, table, query, f, 3)) {
          (void)hit;
        }
      } catch (const DbError& e) {
        if (!service::search_error_detail(e)) fail("search failure outside the 400", e.what());
        accepted = false;
      }
    }
  }
  return accepted;
}

// The markup of snippet_html is <mark> and </mark> only, with every other
// '<', '>', '"' and '\'' escaped.
void check_markup(const std::string& html) {
  std::size_t i = 0;
  int open = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      if (html.compare(i, 6, "<mark>") == 0) {
        if (open++ != 0) fail("nested mark", html);
        i += 6;
        continue;
      }
      if (html.compare(i, 7, "</mark>") == 0) {
        if (--open != 0) fail("stray close", html);
        i += 7;
        continue;
      }
      fail("markup outside the highlight", html);
    }
    if (c == '>' || c == '"' || c == '\'') fail("unescaped character", html);
    ++i;
  }
  if (open != 0) fail("unclosed mark", html);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  Database& db = library();

  const std::string clean = search::sanitize_fts_query(input);
  if (clean.find_first_of(".^()*[]") != std::string::npos) fail("removed character kept", clean);
  for (const char* mode : {"all_words", "any_word", "phrase", "xyz"}) {
    const std::string query = search::build_fts_query(input, mode);
    if (query.empty()) fail("empty query", input);
    bool accepted = run_passes(db, query);
    if (!accepted && input.find('\0') == std::string::npos) fail("query rejected", query);
  }

  try {
    for (std::int64_t id : service::resolve_folder_descendants(db, {input})) (void)id;
  } catch (const DbError& e) {
    if (!service::search_error_detail(e)) fail("folder failure outside the 400", e.what());
  }

  const std::vector<std::string> pieces = service::autocomplete_pieces(input);
  for (const std::string& p : pieces) {
    if (p.empty() || p.find('-') != std::string::npos) fail("bad piece", p);
  }
  if (!pieces.empty()) {
    try {
      Statement st = db.prepare("SELECT rowid FROM docs_fts WHERE docs_fts MATCH ?1");
      st.bind(1, service::build_autocomplete_query(pieces));
      while (st.step()) {
      }
    } catch (const DbError&) {
      // Autocomplete answers [] for any database failure.
    }
    service::CompletionMatcher matcher(pieces, input);
    if (matcher.ok()) {
      std::vector<std::string> phrases;
      const std::size_t typed =
          ombrel::code_point_count(ombrel::strip_space(ombrel::to_valid_utf8(input)));
      for (const std::string& body :
           {input, input + " " + input + "-x y z", std::string("the quiet river bank")}) {
        matcher.scan(body, 3, &phrases);
      }
      if (phrases.size() > 3) fail("too many phrases", input);
      for (const std::string& p : phrases) {
        if (ombrel::code_point_count(p) <= typed) fail("phrase not longer than typed", p);
      }
    }
  }

  check_markup(service::snippet_html(service::strip_md(input)));
  std::string marked = std::string(service::kMarkOpen) + input + std::string(service::kMarkClose);
  check_markup(service::snippet_html(service::strip_md(marked)));
  return 0;
}
