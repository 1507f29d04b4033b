// The object store behind the key move, and the move of one document.

#include "service/db/object_key_store.h"

#include <optional>

#include "ombrel/core/config.h"
#include "ombrel/storage/r2.h"

namespace ombrel::service {
namespace {

class WorkerObjectStore : public ObjectKeyStore {
 public:
  bool exists(const std::string& key) override { return exists_value_is_true(file_exists(key)); }
  void copy(const std::string& from, const std::string& to) override { copy_file(from, to); }
  void remove(const std::string& key) override { delete_file(key); }
};

constexpr char kKeyPrefix[] = "documents/";
constexpr char kKeySuffix[] = ".html";

// Points the row at `key` (null when absent) and commits; rolls back on a
// failure.
void record_key(Database& db, std::int64_t doc_id, const std::optional<std::string>& key) {
  try {
    Statement st = db.prepare("UPDATE docs SET storage_url = ?1 WHERE id = ?2");
    st.bind(1, key).bind(2, doc_id);
    st.run();
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace

std::unique_ptr<ObjectKeyStore> open_object_key_store() {
  const Config& c = config();  // the first use at start loads .env
  if (c.worker_url().empty() || c.app_token().empty()) return nullptr;
  return std::make_unique<WorkerObjectStore>();
}

std::string document_object_key(std::int64_t doc_id) {
  return kKeyPrefix + std::to_string(doc_id) + kKeySuffix;
}

std::int64_t document_id_of_key(const std::string& key) {
  constexpr std::size_t kPrefix = sizeof kKeyPrefix - 1;
  constexpr std::size_t kSuffix = sizeof kKeySuffix - 1;
  if (key.size() <= kPrefix + kSuffix || key.compare(0, kPrefix, kKeyPrefix) != 0 ||
      key.compare(key.size() - kSuffix, kSuffix, kKeySuffix) != 0) {
    return 0;
  }
  const std::size_t digits = key.size() - kPrefix - kSuffix;
  if (digits > 18 || key[kPrefix] == '0') return 0;  // ids never have leading zeros
  std::int64_t id = 0;
  for (std::size_t i = kPrefix; i < kPrefix + digits; ++i) {
    if (key[i] < '0' || key[i] > '9') return 0;
    id = id * 10 + (key[i] - '0');
  }
  return id;
}

KeyMove move_object_key(Database& db, ObjectKeyStore& store, std::int64_t doc_id,
                        const std::string& old_key) {
  const std::string new_key = document_object_key(doc_id);
  if (store.exists(old_key)) {
    store.copy(old_key, new_key);
    record_key(db, doc_id, new_key);
    store.remove(old_key);
    return KeyMove::kMoved;
  }
  // The old object is gone: either an earlier run copied it and stopped
  // before recording the new key, or the document never had its object.
  if (store.exists(new_key)) {
    record_key(db, doc_id, new_key);
    return KeyMove::kAdopted;
  }
  record_key(db, doc_id, std::nullopt);
  return KeyMove::kCleared;
}

}  // namespace ombrel::service
