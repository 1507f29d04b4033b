// The numbered source context of a research answer.
//
// build_context turns the chosen sources into the one block of text in which
// the language model sees the library: entries "[N] title ... (lang, page):"
// followed by the passage, one blank line apart, within a token budget.
//
// Pure functions over values; any thread may call them.

#ifndef OMBREL_RAG_RETRIEVAL_H_
#define OMBREL_RAG_RETRIEVAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/rag/token_count.h"

namespace ombrel::rag {

inline constexpr std::size_t kMaxChunkTokens = 300;       // per item, default
inline constexpr std::size_t kContextTokenBudget = 6000;  // whole block, default

// One source of the context.
struct ContextItem {
  std::optional<std::string> title;  // "Unknown" when absent
  std::optional<std::string> rel_path;
  std::optional<std::string> language;  // "?" when null or empty
  std::optional<std::int64_t> page_number;
  std::optional<std::string> chunk_text;
  std::optional<std::string> attribution;
  std::optional<std::string> relative_path;
  // The number the entry carries; 0 numbers it by its place in the list
  // (from 1). The research route gives each source its citation group's
  // number so that an answer's [N] names citation group N.
  int number = 0;
};

// "Talks › Early" for "Talks/Early/talk1.html": the folder names of
// `rel_path` (backslashes read as "/", the last part and empty parts
// dropped) joined by " › ".
std::string folder_breadcrumb(std::string_view rel_path);

// The header line of `item` numbered `number` (without the line end).
std::string context_header(const ContextItem& item, int number);

// The context block of `chunks`, in order: each passage trimmed and, when it
// counts more than `max_item_tokens`, cut to max_item_tokens × 4 characters
// plus "…"; entries are added while the running total (header, newline and
// passage) stays within `max_tokens`; the first entry that does not fit ends
// the block. Empty when no entry fits. `counter` null counts by characters.
std::string build_context(const std::vector<ContextItem>& chunks,
                          std::size_t max_tokens = kContextTokenBudget,
                          std::size_t max_item_tokens = kMaxChunkTokens,
                          const TokenCounter* counter = nullptr);

}  // namespace ombrel::rag

#endif  // OMBREL_RAG_RETRIEVAL_H_
