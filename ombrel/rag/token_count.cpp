// Token counts: BPE over a cl100k_base ranks file, or four characters each.

#include "ombrel/rag/token_count.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "ombrel/core/unicode.h"

namespace ombrel::rag {
namespace {

// How cl100k_base cuts text into pieces before the byte-pair merges.
constexpr const char* kPiecePattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+"
    "[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool decode_base64(std::string_view in, std::string* out) {
  out->clear();
  unsigned bits = 0;
  int count = 0;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    const int v = base64_value(in[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return false;
  }
  return !out->empty();
}

}  // namespace

TokenCounter::TokenCounter() = default;

TokenCounter::~TokenCounter() { pcre2_code_free(as_code(code_)); }

std::unique_ptr<TokenCounter> TokenCounter::load(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<TokenCounter> {
    if (error) *error = why;
    return nullptr;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::unique_ptr<TokenCounter> counter(new TokenCounter());
  std::string line;
  std::string token;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || !decode_base64(std::string_view(line).substr(0, blank), &token)) {
      return fail("malformed line " + std::to_string(line_no));
    }
    const std::string rank_text = line.substr(blank + 1);
    if (rank_text.empty() || rank_text.find_first_not_of("0123456789") != std::string::npos ||
        rank_text.size() > 9) {
      return fail("malformed rank on line " + std::to_string(line_no));
    }
    counter->ranks_.emplace(token, std::stoi(rank_text));
  }
  if (counter->ranks_.empty()) return fail("no ranks in " + path);
  int code_error = 0;
  PCRE2_SIZE offset = 0;
  counter->code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPiecePattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &code_error, &offset, nullptr);
  if (!counter->code_) return fail("piece pattern does not compile");
  pcre2_jit_compile(as_code(counter->code_), PCRE2_JIT_COMPLETE);
  return counter;
}

// Byte-pair merges over one piece: start from single bytes and merge, again
// and again, the adjacent pair whose joined bytes have the lowest rank, until
// no joined pair has a rank. A byte that has no rank of its own still counts
// as one token.
std::size_t TokenCounter::count_piece(std::string_view piece) const {
  if (piece.empty()) return 0;
  if (ranks_.count(std::string(piece))) return 1;
  std::vector<std::size_t> cuts(piece.size() + 1);
  for (std::size_t i = 0; i <= piece.size(); ++i) cuts[i] = i;
  constexpr int kNone = std::numeric_limits<int>::max();
  auto pair_rank = [&](std::size_t i) {
    if (i + 2 >= cuts.size()) return kNone;
    auto it = ranks_.find(std::string(piece.substr(cuts[i], cuts[i + 2] - cuts[i])));
    return it == ranks_.end() ? kNone : it->second;
  };
  while (cuts.size() > 2) {
    int best = kNone;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < cuts.size(); ++i) {
      const int r = pair_rank(i);
      if (r < best) {
        best = r;
        at = i;
      }
    }
    if (best == kNone) break;
    cuts.erase(cuts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return cuts.size() - 1;
}

std::size_t TokenCounter::count(std::string_view text) const {
  if (!is_valid_utf8(text)) return approximate_token_count(text);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
  std::size_t total = 0;
  std::size_t offset = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (offset < text.size()) {
    const int rc = pcre2_match(as_code(code_), subject, text.size(), offset, PCRE2_NO_UTF_CHECK,
                               data, nullptr);
    if (rc < 0) {
      // Nothing matches from here (cannot happen with the pattern's final
      // \s+ alternative unless the rest is a lone non-space): count the rest
      // byte by byte.
      total += text.size() - offset;
      break;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    if (ov[1] <= ov[0]) {  // empty match: step one character
      std::size_t next = ov[0] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      offset = next;
      continue;
    }
    total += count_piece(text.substr(ov[0], ov[1] - ov[0]));
    offset = ov[1];
  }
  pcre2_match_data_free(data);
  return total;
}

std::size_t approximate_token_count(std::string_view text) {
  return std::max<std::size_t>(1, code_point_count(text) / 4);
}

std::size_t count_tokens(std::string_view text, const TokenCounter* counter) {
  return counter ? counter->count(text) : approximate_token_count(text);
}

const TokenCounter* installed_token_counter(const std::string& resources_dir) {
  // Ranks files never change while the service runs; each folder is read at
  // most once and its counter kept for the life of the process.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TokenCounter>> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(resources_dir);
  if (it == loaded.end()) {
    std::unique_ptr<TokenCounter> counter;
    if (!resources_dir.empty()) counter = TokenCounter::load(resources_dir + "/" + kRanksFileName);
    it = loaded.emplace(resources_dir, std::move(counter)).first;
  }
  return it->second.get();
}

}  // namespace ombrel::rag
