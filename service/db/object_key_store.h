// The object-store operations that moving stored HTML to id-based keys needs.
//
// The start-up migrations and the on-request key migration both move each
// document's stored HTML to "documents/<id>.html" through this interface;
// the worker client supplies the real store.

#ifndef OMBREL_SERVICE_DB_OBJECT_KEY_STORE_H_
#define OMBREL_SERVICE_DB_OBJECT_KEY_STORE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace ombrel::service {

class ObjectKeyStore {
 public:
  virtual ~ObjectKeyStore() = default;
  // True when an object is stored under `key`. Throws on a failed call.
  virtual bool exists(const std::string& key) = 0;
  // Copies the object at `from` to `to`. Throws on a failed call.
  virtual void copy(const std::string& from, const std::string& to) = 0;
  // Deletes the object at `key`. Throws on a failed call.
  virtual void remove(const std::string& key) = 0;
};

// The store of the configured worker service, or null when the configuration
// lacks the worker URL or the app token (then nothing can be moved).
std::unique_ptr<ObjectKeyStore> open_object_key_store();

// The id-based key of a document's stored HTML.
std::string document_object_key(std::int64_t doc_id);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_OBJECT_KEY_STORE_H_
