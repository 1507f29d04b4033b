// What the loopback database server keeps in its data folder, across
// restarts: the latest shared database (one numbered version), the chain of
// patches that lead to it, the allow-list of e-mail addresses with their
// `used` marks, and the serials of issued certificates.
//
// Layout of the folder:
//   state.json          version, upload time, chain start, allow-list, serials
//   db/v<N>.db          the latest version's file
//   patches/<N>.sql     the script that took version N to N+1
// Every change writes its new files first and then replaces state.json in
// one rename, which is the moment the change happens; leftovers of a change
// cut short are removed at the next open.
//
// Threads: every member may be called from the server's threads at once;
// changes are serialised by one mutex.

#ifndef OMBREL_PEERS_DBSERVER_DBSERVER_STORE_H_
#define OMBREL_PEERS_DBSERVER_DBSERVER_STORE_H_

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer {

// An address as the allow-list compares it: surrounding white space
// removed, ASCII letters in lower case.
std::string normalise_email(const std::string& email);

// The current time in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

struct AllowEntry {
  std::string email;  // normalised
  std::string label;
  bool used = false;
  std::string used_at;  // empty until the address registered
};

struct DbStatus {
  bool exists = false;
  long long version = 0;
  long long size = 0;
  std::string uploaded_at;  // empty when there is no database
};

enum class ChangeResult {
  kOk,
  kConflict,      // X-From-Version is not the current version
  kNoDatabase,    // nothing to patch yet
  kRefused,       // the script or the file was refused; *error says why
  kStorageError,  // the folder could not be written
};

class DbServerStore {
 public:
  // Opens the store in `dir`, creating it when missing, and removes what a
  // cut-short change left behind. Returns false with *error set when the
  // state file cannot be read.
  bool open(const std::string& dir, std::string* error);

  DbStatus status() const;
  // The path of the latest version's file (empty when there is none). The
  // file may be replaced by the next change; open it at once.
  std::string latest_path() const;

  // The reply of /db/patch-info/{from}.
  nlohmann::ordered_json patch_info(long long from) const;
  // The script from version `from` to `from` + 1; false when the chain holds
  // none.
  bool patch_text(long long from, std::string* text) const;

  // Runs `script` in the script sandbox on a copy of the latest version; on
  // success the copy becomes version N+1 and the script the patch N -> N+1.
  // A refused or failing script changes nothing.
  ChangeResult apply_patch(long long from_version, const std::string& script, DbStatus* after,
                           std::string* error);

  // A fresh path inside the store for an upload in progress.
  std::string upload_path();
  // Makes the uploaded file at `path` the next version when it is a whole
  // SQLite database (length, header, quick_check), starting a new chain of
  // patches. The file is consumed either way.
  ChangeResult install_upload(const std::string& path, DbStatus* after, std::string* error);

  std::vector<AllowEntry> allow_list() const;
  // Adds the address (normalised) or replaces the label of a listed one.
  bool add_email(const std::string& email, const std::string& label, std::string* error);
  // False when the address is not listed (*error empty) or the state could
  // not be written (*error set).
  bool remove_email(const std::string& email, std::string* error);
  bool is_allowed(const std::string& email) const;

  // Takes the next serial and records it as issued to `email`, marking the
  // address used. Returns the serial, or -1 when the state could not be
  // written.
  long long issue_serial(const std::string& email);

 private:
  std::string db_file(long long version) const;
  std::string patch_file(long long from) const;
  // Writes state.json whole; REQUIRES: mutex_ held.
  bool save_locked(std::string* error);
  void clean_locked();
  AllowEntry* find_locked(const std::string& normalised);

  mutable std::mutex mutex_;
  std::string dir_;
  long long version_ = 0;
  long long chain_start_ = 0;  // the version the latest whole upload made
  long long size_ = 0;
  std::string uploaded_at_;
  long long next_serial_ = 1000;
  std::vector<AllowEntry> allow_;
  nlohmann::ordered_json issued_ = nlohmann::ordered_json::array();
  long long upload_counter_ = 0;
};

}  // namespace peer

#endif  // OMBREL_PEERS_DBSERVER_DBSERVER_STORE_H_
