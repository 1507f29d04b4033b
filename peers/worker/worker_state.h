// State of the loopback worker service: deterministic embeddings, an
// in-memory vector index and an object store in a folder.
//
// All members are safe to call from the server's threads at once.

#ifndef OMBREL_PEERS_WORKER_WORKER_STATE_H_
#define OMBREL_PEERS_WORKER_WORKER_STATE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer {

using Vector = std::vector<double>;

inline constexpr int kEmbeddingSize = 256;

// A unit vector of hashed character trigrams of `text` (lower-cased ASCII,
// other bytes as they are); the same text always gives the same vector.
// `input_type` only salts nothing: queries and documents share one space.
Vector embed(const std::string& text);

// Cosine similarity; 0 when either vector is zero or the sizes differ.
double cosine(const Vector& a, const Vector& b);

struct Point {
  Vector vector;
  nlohmann::json payload;
};

class VectorIndex {
 public:
  void upsert(std::int64_t id, Point point);
  int remove(const std::vector<std::int64_t>& ids);
  // Closest first; equal scores in id order.
  std::vector<std::pair<std::int64_t, double>> search(const Vector& query, int limit) const;
  nlohmann::json payload_of(std::int64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, Point> points_;
};

// Keys are '/'-separated relative names; `valid_key` refuses anything that
// could leave the folder.
bool valid_key(const std::string& key);

class ObjectStore {
 public:
  explicit ObjectStore(std::string root);  // creates root/objects and root/types

  bool put(const std::string& key, const std::string& bytes, const std::string& content_type);
  bool get(const std::string& key, std::string* bytes, std::string* content_type) const;
  bool exists(const std::string& key) const;
  bool copy(const std::string& src, const std::string& dst);
  void remove(const std::string& key);
  // Keys with `prefix`, sorted, after `cursor` (exclusive); at most `limit`.
  std::vector<std::string> list(const std::string& prefix, const std::string& cursor,
                                std::size_t limit, bool* truncated) const;

 private:
  std::string object_path(const std::string& key) const;
  std::string type_path(const std::string& key) const;

  std::string root_;
  mutable std::mutex mutex_;
};

// HMAC-SHA256 of "<key>:<expires>" keyed with `token`, lower-case hex.
std::string link_signature(const std::string& token, const std::string& key,
                           const std::string& expires);

}  // namespace peer

#endif  // OMBREL_PEERS_WORKER_WORKER_STATE_H_
