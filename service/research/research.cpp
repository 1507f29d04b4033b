// Research search: the route and its stream.

#include "service/research/research.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "ombrel/rag/claude.h"
#include "ombrel/rag/token_count.h"
#include "ombrel/search/log_text.h"
#include "ombrel/search/rounding.h"
#include "service/db/connection.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/research/retrieval.h"

namespace ombrel::service {
namespace {

using search::FusedHit;

// Thrown out of the answer's piece callback when the client has gone.
struct ClientGone {};

// The `query_roles` member: entity groups with their roles, concept groups
// left out.
Json query_roles(const QuestionAnalysis& analysis) {
  // Concept groups are recognised by their key prefix and left out. A repeated key would keep its
  // first role, but put_group already keeps keys unique.
  Json roles = Json::object();
  for (const auto& [key, role] : analysis.entity_roles()) {
    if (!is_concept_group(key) && !roles.contains(key)) json_put(roles, key.c_str(), role);
  }
  return roles;
}

// Log text only: each group is shown as (doc id, title prefix cut by utf8_prefix at 40, best
// boosted score to four places). A missing score is shown as 0.
std::string groups_summary(const std::vector<rag::DocGroup>& groups) {
  std::vector<std::string> items;
  for (const rag::DocGroup& g : groups) {
    const double score = g.best_chunk.boosted_score.value_or(0.0);
    items.push_back("(" + std::to_string(g.doc_id) + ", " +
                    search::quoted(std::string(utf8_prefix(g.title, 40))) + ", " +
                    search::float_text(search::round_to_places(score, 4)) + ")");
  }
  return search::bracket_list(items);
}

// The folder of the desktop program's resources: the parent of the static
// folder, where a token ranks file may be installed.
std::string resources_dir(const ServiceContext& ctx) {
  // With no static folder the empty string is returned and passed on to installed_token_counter.
  if (ctx.static_dir.empty()) return std::string();
  std::filesystem::path dir = std::filesystem::path(ctx.static_dir).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename, so "/app/static/" first
  // drops to "/app/static". Either spelling yields "/app".
  if (!dir.has_filename()) dir = dir.parent_path();  // "…/static/"
  return dir.parent_path().string();
}

// The documents' bodies, in one query.
std::map<std::int64_t, std::string> read_bodies(const std::string& db_path,
                                                const std::vector<std::int64_t>& doc_ids) {
  std::map<std::int64_t, std::string> bodies;
  Database db = get_db(db_path);
  Json ids = Json::array();
  for (std::int64_t id : doc_ids) ids.push_back(id);
  // The ids are bound as one JSON array and unpacked by SQLite's json_each, so any number of ids
  // needs one statement and one placeholder. Ids with no row are simply absent from the map.
  Statement st =
      db.prepare("SELECT id, body FROM docs WHERE id IN (SELECT value FROM json_each(?1))");
  st.bind(1, json_text(ids));
  while (st.step()) bodies[st.get_int(0)] = st.get_text(1);
  return bodies;
}

}  // namespace

// Documents keep the order of their first hit. The stable sort by best boosted score then leaves
// ties in that first-seen order, and a missing score counts as 0.
std::vector<rag::DocGroup> group_by_document(const std::vector<FusedHit>& candidates,
                                             const std::map<std::int64_t, DocWork>& metadata) {
  std::vector<std::int64_t> order;
  std::map<std::int64_t, std::vector<FusedHit>> by_doc;
  for (const FusedHit& h : candidates) {
    auto it = by_doc.find(h.doc_id);
    if (it == by_doc.end()) {
      order.push_back(h.doc_id);
      it = by_doc.emplace(h.doc_id, std::vector<FusedHit>()).first;
    }
    it->second.push_back(h);
  }
  std::vector<rag::DocGroup> groups;
  for (std::int64_t doc : order) {
    // Every list holds at least one hit, so front() is valid. After sorting, the top hit becomes
    // best_chunk and the rest become other_chunks in score order.
    std::vector<FusedHit>& hits = by_doc[doc];
    sort_by_boosted_score(&hits);
    rag::DocGroup g;
    const FusedHit& best = hits.front();
    g.doc_id = doc;
    g.title = best.title;
    g.rel_path = best.rel_path;
    g.language = best.language;
    g.storage_url = best.storage_url;
    g.category = best.category;
    g.retrieval_source = best.retrieval_source;
    auto meta = metadata.find(doc);
    // Documents absent from the metadata keep empty work fields.
    if (meta != metadata.end()) {
      g.work_title = meta->second.work_title;
      g.authors = authors_text(meta->second);
      g.literary_type = meta->second.literary_type;
      g.subtype = meta->second.subtype;
      g.doc_relative_path = meta->second.relative_path;
    }
    g.best_chunk = best;
    g.other_chunks.assign(hits.begin() + 1, hits.end());
    groups.push_back(std::move(g));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const rag::DocGroup& a, const rag::DocGroup& b) {
    return a.best_chunk.boosted_score.value_or(0.0) > b.best_chunk.boosted_score.value_or(0.0);
  });
  return groups;
}

bool matches_all_entities(const rag::DocGroup& group) {
  const FusedHit& best = group.best_chunk;
  // A group passes when its best chunk has no entity count, fewer than two entities, or matched
  // every entity. Example: total 3 with 2 matches fails, while total 1 with 0 matches passes.
  return !best.entity_total || *best.entity_total < 2 ||
         (best.entity_matches && *best.entity_matches == *best.entity_total);
}

std::string work_attribution(const DocWork& work) {
  std::string text = authors_text(work);
  std::vector<std::string> tags;
  for (const std::string* tag :
       {&work.subject, &work.focus, &work.literary_type, &work.subtype, &work.work_category}) {
    if (!tag->empty()) tags.push_back(*tag);
  }
  // Example: if authors_text gives "A" and only subject "bhakti" and subtype "essay" are set, the
  // text is "A [bhakti | essay]". With no tags no bracket is added.
  if (!tags.empty()) text += " [" + join_texts(tags, " | ") + "]";
  return text;
}

std::vector<std::size_t> round_robin_by_author(const std::vector<std::string>& authors) {
  std::vector<std::string> bucket_order;
  std::map<std::string, std::vector<std::size_t>> buckets;
  for (std::size_t i = 0; i < authors.size(); ++i) {
    auto it = buckets.find(authors[i]);
    if (it == buckets.end()) {
      bucket_order.push_back(authors[i]);
      it = buckets.emplace(authors[i], std::vector<std::size_t>()).first;
    }
    it->second.push_back(i);
  }
  std::vector<std::size_t> order;
  // Each round takes the round-th index from every author bucket, in first-seen author order,
  // until all indexes are placed. Empty author strings share one bucket. Example: authors [x, x,
  // y, x, y] give [0, 2, 1, 4, 3].
  for (std::size_t round = 0; order.size() < authors.size(); ++round) {
    for (const std::string& a : bucket_order) {
      const std::vector<std::size_t>& b = buckets[a];
      if (round < b.size()) order.push_back(b[round]);
    }
  }
  return order;
}

std::string plain_body(std::string_view html) {
  const std::string_view body = strip_space(html);
  std::string untagged;
  untagged.reserve(body.size());
  // A '<' with a later '>' is replaced, tag and all, by one space, while a '<' with no closing '>'
  // stays as text. Whitespace runs are then collapsed. Example: "a<b>c</b> d" becomes "a c d".
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] == '<') {
      const std::size_t close = body.find('>', i + 1);
      if (close != std::string_view::npos) {
        untagged += ' ';
        i = close + 1;
        continue;
      }
    }
    untagged += body[i++];
  }
  std::string out;
  for (std::string_view word : split_space(untagged)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

void _research_search_generator(const ServiceContext& ctx, const std::string& question,
                                const EmitFn& emit) {
  // Every event goes through send. A false from emit means the client has gone, and ClientGone
  // unwinds the whole generator.
  auto send = [&](const Json& e) {
    if (!emit(e)) throw ClientGone();
  };
  try {
    send(message_event("status", "Searching archive..."));

    RetrievalState state = retrieve_candidates(ctx.db_path, question);
    ScoredCandidates scored = rerank_and_score(ctx.db_path, question, state.analysis,
                                               std::move(state.candidates), state.snippets);

    // With nothing scored, the stream still sends an empty citations list and then done. It sends
    // no query_roles and makes no model call.
    if (scored.candidates.empty()) {
      Json citations = stream_event("citations");
      json_put(citations, "data", Json::array());
      send(citations);
      send(stream_event("done"));
      return;
    }

    std::vector<rag::DocGroup> groups = group_by_document(scored.candidates, scored.metadata);
    // Unless retrieval asked for uncategorised documents, groups with a missing or empty category
    // are dropped before citations are numbered.
    if (!state.include_uncategorized) {
      groups.erase(std::remove_if(groups.begin(), groups.end(),
                                  [](const rag::DocGroup& g) {
                                    return !g.category || g.category->empty();
                                  }),
                   groups.end());
    }
    log_info(kLogService, "Grouped docs (" + std::to_string(groups.size()) +
                              "): " + groups_summary(groups));
    // The citations are built from the filtered groups, so citation_groups[i] matches groups[i].
    // The context items below rely on this to take their numbers.
    const std::vector<rag::CitationGroup> citation_groups = rag::format_grouped_citations(groups);
    Json citations = stream_event("citations");
    json_put(citations, "data", rag::citation_groups_json(citation_groups));
    json_put(citations, "query_roles", query_roles(state.analysis));
    send(citations);

    // Synthesis sources, each remembered with its citation number.
    std::vector<std::size_t> candidates;  // positions in `groups`
    // Only groups whose best chunk has text can be sources. Those matching every entity are
    // preferred, with a fallback to all candidates when none match.
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (!groups[i].best_chunk.chunk_text.empty()) candidates.push_back(i);
    }
    std::vector<std::size_t> matching;
    for (std::size_t i : candidates) {
      if (matches_all_entities(groups[i])) matching.push_back(i);
    }
    const std::vector<std::size_t>& chosen = matching.empty() ? candidates : matching;
    log_info(kLogService, "Synthesis sources: " + std::to_string(matching.size()) +
                              " all-entity-match (of " + std::to_string(candidates.size()) +
                              " total)");

    std::vector<std::int64_t> doc_ids;
    for (std::size_t i : chosen) doc_ids.push_back(groups[i].doc_id);
    std::map<std::int64_t, DocWork> works;
    {
      Database db = get_db(ctx.db_path);
      works = read_doc_works(db, doc_ids, WorkTags::kAll);
    }
    std::vector<std::string> primary_authors;
    for (std::size_t i : chosen) {
      auto w = works.find(groups[i].doc_id);
      primary_authors.push_back(w == works.end() || w->second.authors.empty()
                                    ? std::string()
                                    : w->second.authors.front().name);
    }
    std::vector<std::size_t> ordered;  // positions in `groups`, by author turns
    for (std::size_t k : round_robin_by_author(primary_authors)) ordered.push_back(chosen[k]);

    // Whole documents replace chunks only when some group matched every entity and the analysis
    // has two or more groups. For example, a question naming one entity always uses chunks.
    const bool whole_documents = !matching.empty() && state.analysis.entity_groups.size() >= 2;
    std::map<std::int64_t, std::string> bodies;
    if (whole_documents) bodies = read_bodies(ctx.db_path, doc_ids);

    std::vector<rag::ContextItem> items;
    for (std::size_t i : ordered) {
      const rag::DocGroup& g = groups[i];
      rag::ContextItem item;
      item.title = g.title;
      item.rel_path = g.rel_path;
      item.language = g.language;
      auto w = works.find(g.doc_id);
      item.attribution = w == works.end() ? std::string() : work_attribution(w->second);
      item.relative_path = w == works.end() ? std::string() : w->second.relative_path;
      if (whole_documents) {
        // A body that is missing, or empty after tag stripping, falls back to the best chunk's
        // text. Whole bodies leave page_number unset.
        std::string text = plain_body(bodies[g.doc_id]);
        item.chunk_text = text.empty() ? g.best_chunk.chunk_text : text;
      } else {
        item.page_number = g.best_chunk.page_number;
        item.chunk_text = g.best_chunk.chunk_text;
      }
      // The number is the citation's group index, not the position in the round-robin order, so
      // the model's references match the citations already sent.
      item.number = citation_groups[i].group_index;
      items.push_back(std::move(item));
    }
    // The counter is looked up under the resources folder, and build_context receives whatever
    // pointer that lookup returns.
    const rag::TokenCounter* counter = rag::installed_token_counter(resources_dir(ctx));
    std::string context;
    if (whole_documents) {
      log_info(kLogService, "Synthesis: full-doc bodies for " + std::to_string(items.size()) +
                                " all-entity-match docs");
      context = rag::build_context(items, kWholeDocTokenBudget, kWholeDocItemTokens, counter);
    } else {
      context = rag::build_context(items, rag::kContextTokenBudget, rag::kMaxChunkTokens, counter);
    }

    // With no usable source no answer is generated, and only done follows the citations.
    if (!items.empty()) {
      send(message_event("status", "Generating answer..."));
      try {
        rag::stream_research_answer(question, context, [&](std::string_view piece) {
          Json chunk = stream_event("chunk");
          json_put(chunk, "text", std::string(piece));
          send(chunk);
        });
      } catch (const ClientGone&) {
        // ClientGone goes on to the outer handler. Any other synthesis failure becomes a
        // synthesis_error event, and the stream still ends with done.
        throw;
      } catch (const std::exception& e) {
        log_warning(kLogService, std::string("Synthesis failed: ") + e.what());
        send(message_event("synthesis_error", e.what()));
      }
    }
    send(stream_event("done"));
  } catch (const ClientGone&) {
    log_info(kLogService, "Research stream: the client went away");
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("Research search failed: ") + e.what());
    // Calls emit directly instead of send, so a departed client cannot throw again here, and the
    // result is ignored.
    emit(message_event("error", e.what()));
  }
}

void research_search(Call& call) {
  static const Record record = {required("question", FieldType::kText)};
  Json body;
  if (!read_body(call, record, &body)) return;
  // Trimmed before the emptiness check, so a question of only spaces gets 400 before any stream
  // starts.
  const std::string question(strip_space(body["question"].get<std::string>()));
  if (question.empty()) return reply_detail(call.res, 400, "Question must not be empty");
  // The context and the question are captured by value in the stream callback, not through `call`.
  const ServiceContext ctx = call.ctx;
  reply_stream(call.res, [ctx, question](EventSink& sink) {
    _research_search_generator(ctx, question, [&sink](const Json& e) { return sink.send(e); });
  });
}

void register_research_routes(App& app) { app.add("POST", "/api/research/search", research_search); }

}  // namespace ombrel::service
