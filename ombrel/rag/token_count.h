// Token counts of the research context.
//
// The context block is sized in tokens of the BPE encoding "cl100k_base".
// When a ranks file of that encoding is installed (`cl100k_base.tiktoken`:
// one "<base64 token> <rank>" line per token) a TokenCounter counts exactly;
// without one a text counts one token per four characters, at least one.
//
// A TokenCounter is immutable once loaded: any number of threads may count
// with one at once.

#ifndef OMBREL_RAG_TOKEN_COUNT_H_
#define OMBREL_RAG_TOKEN_COUNT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ombrel::rag {

// File name of the ranks file looked for in the resources.
inline constexpr const char* kRanksFileName = "cl100k_base.tiktoken";

class TokenCounter {
 public:
  // Reads a ranks file. Returns null, with the reason in *error when given,
  // when the file cannot be read, holds a malformed line, or is empty.
  static std::unique_ptr<TokenCounter> load(const std::string& path, std::string* error = nullptr);
  ~TokenCounter();
  TokenCounter(const TokenCounter&) = delete;
  TokenCounter& operator=(const TokenCounter&) = delete;

  // The number of tokens of `text`. Ill-formed UTF-8 counts by characters.
  std::size_t count(std::string_view text) const;

 private:
  TokenCounter();
  std::size_t count_piece(std::string_view piece) const;

  std::unordered_map<std::string, int> ranks_;
  void* code_ = nullptr;  // the pre-tokenising pattern (pcre2_code_8*)
};

// Characters divided by 4, rounded down, at least 1.
std::size_t approximate_token_count(std::string_view text);

// `counter`'s count when it is not null, else approximate_token_count.
std::size_t count_tokens(std::string_view text, const TokenCounter* counter);

// The counter of the ranks file in `resources_dir`, or null when none is
// installed there (or it does not load). Each folder is read once per
// process; later calls give the same counter.
const TokenCounter* installed_token_counter(const std::string& resources_dir);

}  // namespace ombrel::rag

#endif  // OMBREL_RAG_TOKEN_COUNT_H_
