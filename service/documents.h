// Document editing and deletion: PUT /api/doc/{doc_id} (title and plain-text
// body), PUT /api/doc/{doc_id}/html (the edited HTML of an HTML or RTF
// document) and DELETE /api/doc/{doc_id}.
//
// A save commits first: title, body and rel_path in one short transaction
// that reads the row again under the write lock (a document whose folder was
// renamed or moved since keeps its current folder and path; one that was
// deleted gets 404; a title another document of the folder has gets 409 and
// nothing is written), together with the page it makes due
// (service/stored_copies.h) and, when the body changed, the removal of the
// old passage rows and the document's pending mark. The upload comes after
// that commit and clears the record; a failed upload or a kill leaves it for
// the next save or the start-up pass. The old points are deleted and the new
// passages written afterwards, with no transaction open across a remote
// call; a document deleted meanwhile answers 404 and keeps no object and no
// point. The HTML save keeps its old passages until its page is stored. All
// requests that write one document run one at a time (DocumentLock).

#ifndef OMBREL_SERVICE_DOCUMENTS_H_
#define OMBREL_SERVICE_DOCUMENTS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/http/app.h"

namespace ombrel::service {

// Holds the writer lock of one document while it lives. Requests that write
// the same document wait for each other; different documents never do.
class DocumentLock {
 public:
  explicit DocumentLock(std::int64_t doc_id);
  ~DocumentLock();
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  // How many holders and waiters the lock of `doc_id` has now.
  static int users(std::int64_t doc_id);

 private:
  std::int64_t doc_id_;
  std::shared_ptr<std::mutex> mutex_;
};

// The rel_path of a document renamed to `title`: the directory part of
// `old_rel_path` (up to and including its last "/"), the title, and the
// extension of the old file name (from its last "." on), or
// `default_extension` when the file name has no ".".
std::string renamed_rel_path(std::string_view old_rel_path, std::string_view title,
                             std::string_view default_extension);

// The page stored for a plain-text body: the title and one p per line (split
// at "\n"), each HTML-escaped (& < > ").
std::string text_page_html(std::string_view title, std::string_view body);

// The edited body `html` wrapped in a whole document titled `title` (escaped),
// before cleaning.
std::string wrap_edited_html(std::string_view title, std::string_view html);

// & < > " as entities.
std::string escape_html_text(std::string_view text);

void register_document_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DOCUMENTS_H_
