// The object-store operations that moving stored HTML to id-based keys needs,
// and the move of one document.
//
// The start-up migrations and the on-request key migration both move each
// document's stored HTML to "documents/<id>.html" through move_object_key;
// each keeps its own choice of documents and its own counting. The worker
// client supplies the real store.

#ifndef OMBREL_SERVICE_DB_OBJECT_KEY_STORE_H_
#define OMBREL_SERVICE_DB_OBJECT_KEY_STORE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ombrel/core/sqlite.h"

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

// The document id of an id-based key ("documents/<id>.html", the id written
// as document_object_key writes it), or 0 for any other key.
std::int64_t document_id_of_key(const std::string& key);

// How the move of one document ended.
enum class KeyMove {
  kMoved,    // copied; the row names the id key; the old object is deleted
  kAdopted,  // the old object was gone and the id key held the copy of an
             // earlier, interrupted move: the row now names the id key
  kCleared,  // neither object exists: the row's key is now null
};

// Moves the stored HTML of document `doc_id` from `old_key` to its id key.
// The order keeps the row naming an object that exists at every moment: copy,
// record the new key and commit, then delete the old object. Throws on any
// failure, with what was committed kept: a failure before the commit leaves
// the row naming `old_key` (its object untouched); a failed delete after it
// leaves the row naming the id key and the old object for the orphan
// cleanup. REQUIRES: no transaction is open on `db` (a failure rolls back).
KeyMove move_object_key(Database& db, ObjectKeyStore& store, std::int64_t doc_id,
                        const std::string& old_key);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_OBJECT_KEY_STORE_H_
