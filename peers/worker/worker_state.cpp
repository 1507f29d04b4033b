// Embeddings, vector index and object store of the loopback worker.

#include "peers/worker/worker_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace peer {
namespace {

namespace fs = std::filesystem;

// Turns text into fixed-length unit vectors by hashing overlapping three-character windows into
// signed buckets, and keeps an in-memory index that scores stored points by cosine similarity.
// Files are stored under '/'-separated keys in root/objects, with each key's content type in a
// matching file under root/types. Writes go through root/tmp and a rename. Each index and store
// method takes its own object's mutex, and copy chains get and put, so the lock is released
// between its two halves. link_signature hex-encodes an HMAC-SHA256 over a key and an expiry.
std::uint64_t fnv1a(const std::string& s, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Copies the whole file through its stream buffer; returns false only when the file cannot be
// opened, leaving *out untouched.
bool read_all(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Writes through a temporary file and a rename, so a reader never sees half.
bool write_all(const std::string& path, const std::string& bytes, const std::string& tmp_dir) {
  // Atomic, so concurrent calls in one process take different numbers; with the process id this
  // names each temporary file.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = (fs::path(tmp_dir) / (std::to_string(getpid()) + "." +
                                          std::to_string(counter++))).string();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

// Example: "Hi" becomes " hi ", giving the windows " hi" and "hi ". The padding spaces let the
// first and last characters start and end windows of their own, and a trigram that repeats adds to
// its bucket again.
Vector embed(const std::string& text) {
  Vector v(kEmbeddingSize, 0.0);
  std::string t = " ";
  for (unsigned char c : text) t += static_cast<char>(c < 128 ? std::tolower(c) : c);
  t += " ";
  // Empty text leaves t as two spaces with no window, so the vector stays all zero and
  // normalisation is skipped.
  for (size_t i = 0; i + 3 <= t.size(); ++i) {
    std::uint64_t h = fnv1a(t.substr(i, 3), 0);
    // The bucket is the hash modulo 256 and the sign comes from the hash's top bit, so colliding
    // trigrams can cancel rather than only add.
    v[h % kEmbeddingSize] += (h >> 63) ? -1.0 : 1.0;
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  if (norm > 0) {
    norm = std::sqrt(norm);
    for (double& x : v) x /= norm;
  }
  return v;
}

double cosine(const Vector& a, const Vector& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

void VectorIndex::upsert(std::int64_t id, Point point) {
  std::lock_guard<std::mutex> lock(mutex_);
  points_[id] = std::move(point);
}

// Counts only ids that were present; an id listed twice counts once, because the second erase
// finds nothing.
int VectorIndex::remove(const std::vector<std::int64_t>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (std::int64_t id : ids) n += static_cast<int>(points_.erase(id));
  return n;
}

// Scores every point under the lock and sorts outside it. points_ is a std::map, so hits start in
// ascending id order and stable_sort keeps that order among equal scores. A negative limit returns
// all hits, and 0 returns none.
std::vector<std::pair<std::int64_t, double>> VectorIndex::search(const Vector& query,
                                                                  int limit) const {
  std::vector<std::pair<std::int64_t, double>> hits;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, p] : points_) hits.emplace_back(id, cosine(query, p.vector));
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (limit >= 0 && hits.size() > static_cast<size_t>(limit)) hits.resize(limit);
  return hits;
}

nlohmann::json VectorIndex::payload_of(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = points_.find(id);
  return it == points_.end() ? nlohmann::json(nullptr) : it->second.payload;
}

bool valid_key(const std::string& key) {
  // The trailing '/' test is needed because getline yields no empty last part for "a/". "a//b",
  // "./a" and "a/../b" fail in the loop below.
  if (key.empty() || key.size() > 1024 || key.front() == '/' || key.back() == '/') return false;
  std::stringstream parts(key);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
  }
  return true;
}

// create_directories without an error code throws on failure, so no store is built over an
// unusable root. tmp lies under the same root as the targets of its renames.
ObjectStore::ObjectStore(std::string root) : root_(std::move(root)) {
  fs::create_directories(fs::path(root_) / "objects");
  fs::create_directories(fs::path(root_) / "types");
  fs::create_directories(fs::path(root_) / "tmp");
}

std::string ObjectStore::object_path(const std::string& key) const {
  return (fs::path(root_) / "objects" / key).string();
}

std::string ObjectStore::type_path(const std::string& key) const {
  return (fs::path(root_) / "types" / key).string();
}

// The object is written before its type. If the type write fails, false is returned although the
// object file already holds the new bytes.
bool ObjectStore::put(const std::string& key, const std::string& bytes,
                      const std::string& content_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string tmp = (fs::path(root_) / "tmp").string();
  return write_all(object_path(key), bytes, tmp) && write_all(type_path(key), content_type, tmp);
}

// A missing, unreadable or empty type file falls back to application/octet-stream. A folder at the
// object path counts as absent.
bool ObjectStore::get(const std::string& key, std::string* bytes, std::string* content_type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fs::is_regular_file(object_path(key)) || !read_all(object_path(key), bytes)) return false;
  if (!read_all(type_path(key), content_type) || content_type->empty()) {
    *content_type = "application/octet-stream";
  }
  return true;
}

bool ObjectStore::exists(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fs::is_regular_file(object_path(key));
}

// get and put lock separately, so another thread can change src or dst between the read and the
// write.
bool ObjectStore::copy(const std::string& src, const std::string& dst) {
  std::string bytes, type;
  if (!get(src, &bytes, &type)) return false;
  return put(dst, bytes, type);
}

void ObjectStore::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  fs::remove(object_path(key), ec);
  fs::remove(type_path(key), ec);
}

// Walks every file under objects whatever the prefix, skipping names that fail valid_key, then
// sorts, because the walk has no order. Example: keys a, b, c with cursor "a" and limit 1 give
// ["b"], with truncated set to true.
std::vector<std::string> ObjectStore::list(const std::string& prefix, const std::string& cursor,
                                           std::size_t limit, bool* truncated) const {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fs::path base = fs::path(root_) / "objects";
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
         ++it) {
      if (!it->is_regular_file()) continue;
      std::string key = fs::relative(it->path(), base).generic_string();
      if (!valid_key(key)) continue;
      // A key shorter than the prefix compares unequal and is skipped; an empty prefix matches
      // every key.
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      if (!cursor.empty() && key <= cursor) continue;
      keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  *truncated = keys.size() > limit;
  if (*truncated) keys.resize(limit);
  return keys;
}

// Example: key "a/b" with expires "99" signs "a/b:99". Each of the 32 MAC bytes becomes two hex
// digits. An empty token passes a valid pointer with length 0.
std::string link_signature(const std::string& token, const std::string& key,
                           const std::string& expires) {
  std::string message = key + ":" + expires;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  unsigned char empty = 0;
  HMAC(EVP_sha256(), token.empty() ? &empty : reinterpret_cast<const unsigned char*>(token.data()),
       static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", mac[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace peer
