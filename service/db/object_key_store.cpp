// The object store behind the key move: the worker's object-store client.

#include "service/db/object_key_store.h"

#include "ombrel/core/config.h"
#include "ombrel/storage/r2.h"

namespace ombrel::service {
namespace {

class WorkerObjectStore : public ObjectKeyStore {
 public:
  bool exists(const std::string& key) override { return file_exists(key); }
  void copy(const std::string& from, const std::string& to) override { copy_file(from, to); }
  void remove(const std::string& key) override { delete_file(key); }
};

}  // namespace

std::unique_ptr<ObjectKeyStore> open_object_key_store() {
  const Config& c = config();  // the first use at start loads .env
  if (c.worker_url().empty() || c.app_token().empty()) return nullptr;
  return std::make_unique<WorkerObjectStore>();
}

std::string document_object_key(std::int64_t doc_id) {
  return "documents/" + std::to_string(doc_id) + ".html";
}

}  // namespace ombrel::service
