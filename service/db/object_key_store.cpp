// The object store behind the key move.

#include "service/db/object_key_store.h"

namespace ombrel::service {

std::unique_ptr<ObjectKeyStore> open_object_key_store() {
  // No object-store client is configured in this build yet.
  return nullptr;
}

std::string document_object_key(std::int64_t doc_id) {
  return "documents/" + std::to_string(doc_id) + ".html";
}

}  // namespace ombrel::service
