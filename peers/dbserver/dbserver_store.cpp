// The loopback database server's data folder.

#include "peers/dbserver/dbserver_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ombrel/core/private_file.h"
#include "ombrel/core/sqlite.h"
#include "ombrel/core/script_sandbox.h"

namespace peer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Reads the whole file in binary into *text; false when it cannot be opened or a read error occurs
// part-way, in which case *text may still hold what was read.
bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return !in.bad();
}

// Flushes the file at `path` to disk.
bool sync_file(const std::string& path) {
  // A read-only descriptor is enough for fsync; false when the file cannot be opened or the flush
  // fails.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Flushes the directory so that a rename into it survives a crash; failures are ignored, since the
// rename itself has already happened.
void sync_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Removes the file and SQLite's journal, WAL and shared-memory files beside it; errors are
// ignored, so missing files are fine.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + "-journal", ec);
  fs::remove(path + "-wal", ec);
  fs::remove(path + "-shm", ec);
}

// Reads `bytes` bytes most significant first, at most 4 to fit the result: bytes 0x10 0x00 give
// 4096.
std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Checks that the file at `path` is a whole SQLite database: the header,
// a length that is a whole number of pages matching the page count the
// header records, and PRAGMA quick_check.
bool check_database_file(const std::string& path, std::string* error) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  unsigned char header[100] = {0};
  {
    std::ifstream in(path, std::ios::binary);
    // A file shorter than the 100-byte header, one whose size could not be read, or a failed read
    // all count as too short.
    if (ec || size < sizeof header || !in.read(reinterpret_cast<char*>(header), sizeof header)) {
      *error = "Not an SQLite database: the file is too short";
      return false;
    }
  }
  // The magic string includes its trailing NUL, so both sides are built with an explicit length of
  // 16.
  if (std::string(reinterpret_cast<char*>(header), 16) != std::string("SQLite format 3\0", 16)) {
    *error = "Not an SQLite database: wrong header";
    return false;
  }
  std::uint32_t page_size = big_endian(header + 16, 2);
  // In the SQLite format a stored page size of 1 means 65536, which two bytes cannot hold.
  if (page_size == 1) page_size = 65536;
  // x & (x - 1) is zero only for powers of two: 4096 & 4095 is 0, but 3000 & 2999 is not.
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    *error = "Not an SQLite database: bad page size";
    return false;
  }
  // A 4096-byte-page file of 10000 bytes stops here, which catches most truncated uploads.
  if (size % page_size != 0) {
    *error = "Incomplete database file: the length is not a whole number of pages";
    return false;
  }
  std::uint32_t pages = big_endian(header + 28, 4);
  // The page count at offset 28 is trusted only when it is nonzero and the version number at 92
  // matches the change counter at 24. Otherwise only the whole-page check applies. Three pages of
  // 4096 must make 12288 bytes.
  bool count_valid = pages != 0 && big_endian(header + 92, 4) == big_endian(header + 24, 4);
  if (count_valid && static_cast<std::uintmax_t>(pages) * page_size != size) {
    *error = "Incomplete database file: the length does not match its page count";
    return false;
  }
  // Any DbError from opening, preparing or stepping becomes a refusal with the library's message.
  try {
    ombrel::Database db(path);
    ombrel::Statement st = db.prepare("PRAGMA quick_check");
    if (!st.step() || st.get_text(0) != "ok") {
      *error = "Damaged database file: quick_check failed";
      return false;
    }
  } catch (const ombrel::DbError& e) {
    *error = std::string("Not a usable SQLite database: ") + e.what();
    return false;
  }
  return true;
}

// Copies `from` to a new file `to` and flushes it.
bool copy_synced(const std::string& from, const std::string& to) {
  std::error_code ec;
  // copy_file with default options fails on an existing target, so a stale one is removed first.
  fs::remove(to, ec);
  if (!fs::copy_file(from, to, ec) || ec) return false;
  return sync_file(to);
}

}  // namespace

std::string normalise_email(const std::string& email) {
  size_t b = email.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = email.find_last_not_of(" \t\r\n\v\f");
  std::string out = email.substr(b, e - b + 1);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utc_now_text() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // gmtime_r does not share a static buffer, so concurrent callers are fine; the 20-character
  // result fits in 32 bytes.
  gmtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

// A missing state.json leaves the defaults: no database and serial 1000. Only a state.json that is
// present but is not a JSON object fails. Errors creating the folders are ignored here.
bool DbServerStore::open(const std::string& dir, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ = dir;
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "db", ec);
  fs::create_directories(fs::path(dir) / "patches", ec);
  std::string text;
  if (read_text((fs::path(dir) / "state.json").string(), &text)) {
    Json state = Json::parse(text, nullptr, false);
    if (!state.is_object()) {
      *error = "state.json cannot be read";
      return false;
    }
    version_ = state.value("version", 0LL);
    chain_start_ = state.value("chain_start", 0LL);
    size_ = state.value("size", 0LL);
    uploaded_at_ = state.value("uploaded_at", "");
    next_serial_ = state.value("next_serial", 1000LL);
    // The issued records are copied unchanged and only written back by save_locked.
    if (state.contains("issued") && state["issued"].is_array()) issued_ = state["issued"];
    if (state.contains("allow") && state["allow"].is_array()) {
      for (const Json& e : state["allow"]) {
        AllowEntry entry;
        entry.email = e.value("email", "");
        entry.label = e.value("label", "");
        entry.used = e.value("used", false);
        entry.used_at = e.value("used_at", "");
        allow_.push_back(entry);
      }
    }
  }
  // Runs after the state is loaded, because what it keeps depends on version_ and chain_start_.
  clean_locked();
  return true;
}

void DbServerStore::clean_locked() {
  std::error_code ec;
  // Only the current version's file survives in db/. With no version, `keep` is empty and every
  // file there is removed, including leftover uploads and patch copies.
  const std::string keep = version_ > 0 ? fs::path(db_file(version_)).filename().string() : "";
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "db", ec)) {
    if (entry.path().filename().string() != keep) fs::remove(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "patches", ec)) {
    const std::string name = entry.path().stem().string();
    // A patch file is kept only when its stem is all digits, it ends in .sql, and chain_start_ <=
    // from < version_. With chain start 3 and version 6, 3.sql, 4.sql and 5.sql stay.
    bool numbered = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
                    entry.path().extension() == ".sql";
    long long from = numbered ? std::stoll(name) : -1;
    if (!numbered || from < chain_start_ || from >= version_) fs::remove(entry.path(), ec);
  }
}

// Version 7 gives <dir>/db/v7.db.
std::string DbServerStore::db_file(long long version) const {
  return (fs::path(dir_) / "db" / ("v" + std::to_string(version) + ".db")).string();
}

std::string DbServerStore::patch_file(long long from) const {
  return (fs::path(dir_) / "patches" / (std::to_string(from) + ".sql")).string();
}

// Callers change the members first and restore them when this returns false, so memory never gets
// ahead of the state on disk.
bool DbServerStore::save_locked(std::string* error) {
  Json state = Json::object();
  state["version"] = version_;
  state["chain_start"] = chain_start_;
  state["size"] = size_;
  state["uploaded_at"] = uploaded_at_;
  state["next_serial"] = next_serial_;
  Json allow = Json::array();
  for (const AllowEntry& e : allow_) {
    allow.push_back(
        Json{{"email", e.email}, {"label", e.label}, {"used", e.used}, {"used_at", e.used_at}});
  }
  state["allow"] = allow;
  state["issued"] = issued_;
  return ombrel::write_private_file((fs::path(dir_) / "state.json").string(), state.dump(2) + "\n",
                                    error);
}

DbStatus DbServerStore::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  DbStatus s;
  // A version of 0 means no database has been stored yet.
  s.exists = version_ > 0;
  s.version = version_;
  s.size = size_;
  s.uploaded_at = uploaded_at_;
  return s;
}

std::string DbServerStore::latest_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_ > 0 ? db_file(version_) : "";
}

// Patches are available only when `from` lies in [chain_start_, version_) and every file from
// `from` to version_-1 has a readable size. One missing file turns the whole reply into
// unavailable, with an empty list and total 0. With chain start 3 and version 6, from 4 lists 4->5
// and 5->6.
Json DbServerStore::patch_info(long long from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json patches = Json::array();
  long long total = 0;
  bool available = version_ > 0 && from >= chain_start_ && from < version_;
  if (available) {
    for (long long v = from; v < version_; ++v) {
      std::error_code ec;
      std::uintmax_t n = fs::file_size(patch_file(v), ec);
      if (ec) {
        available = false;
        break;
      }
      total += static_cast<long long>(n);
      patches.push_back(Json{{"from", v}, {"to", v + 1}});
    }
  }
  if (!available) {
    patches = Json::array();
    total = 0;
  }
  Json out = Json::object();
  out["patches_available"] = available;
  // up_to_date is judged apart from availability: from == version_ gives no patches but up_to_date
  // true.
  out["up_to_date"] = version_ > 0 && from == version_;
  out["total_patch_size"] = total;
  out["patch_count"] = patches.size();
  out["patches"] = patches;
  return out;
}

bool DbServerStore::patch_text(long long from, std::string* text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same range rule as patch_info, so a file outside the chain is never served.
  if (from < chain_start_ || from >= version_) return false;
  return read_text(patch_file(from), text);
}

ChangeResult DbServerStore::apply_patch(long long from_version, const std::string& script,
                                        DbStatus* after, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (version_ == 0) return ChangeResult::kNoDatabase;
  if (from_version != version_) return ChangeResult::kConflict;

  // One fixed work name is enough because the mutex is held for the whole change.
  const std::string work = (fs::path(dir_) / "db" / ".patching.db").string();
  remove_quietly(work);
  if (!copy_synced(db_file(version_), work)) {
    remove_quietly(work);
    *error = "cannot copy the latest version";
    return ChangeResult::kStorageError;
  }
  try {
    ombrel::Database db(work);
    // A failing or refused script stops here. The work copy is deleted, and neither the files of
    // the current version nor the state are touched.
    ombrel::run_sandboxed_script(db, script);
    db.commit();
  } catch (const ombrel::DbError& e) {
    remove_quietly(work);
    *error = e.what();
    return ChangeResult::kRefused;
  }
  const long long next = version_ + 1;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(work, ec);
  std::string write_error;
  // If a step fails after the rename, v(N+1).db and N.sql may exist. Both fall outside what
  // clean_locked keeps, so the next open or rollback removes them.
  if (ec || !sync_file(work) || std::rename(work.c_str(), db_file(next).c_str()) != 0 ||
      !ombrel::write_private_file(patch_file(version_), script, &write_error)) {
    remove_quietly(work);
    *error = "cannot store the new version";
    return ChangeResult::kStorageError;
  }
  sync_dir((fs::path(dir_) / "db").string());
  // These saved values let a failed state write restore memory; clean_locked then drops the files
  // of the abandoned version.
  const long long previous = version_;
  const std::string previous_at = uploaded_at_;
  const long long previous_size = size_;
  version_ = next;
  size_ = static_cast<long long>(size);
  uploaded_at_ = utc_now_text();
  if (!save_locked(error)) {
    version_ = previous;
    size_ = previous_size;
    uploaded_at_ = previous_at;
    clean_locked();
    return ChangeResult::kStorageError;
  }
  // The old file is removed only after the new state is written. A crash before this point leaves
  // a file that the next open removes.
  remove_quietly(db_file(previous));
  *after = DbStatus{true, version_, size_, uploaded_at_};
  return ChangeResult::kOk;
}

std::string DbServerStore::upload_path() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The process id and a counter keep names unique, and the dot prefix sets them apart from
  // v<N>.db.
  return (fs::path(dir_) / "db" / (".upload-" + std::to_string(getpid()) + "-" +
                                   std::to_string(++upload_counter_) + ".db"))
      .string();
}

ChangeResult DbServerStore::install_upload(const std::string& path, DbStatus* after,
                                           std::string* error) {
  // The slow check runs before the mutex is taken, so other calls are not blocked by quick_check.
  if (!check_database_file(path, error)) {
    remove_quietly(path);
    return ChangeResult::kRefused;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const long long next = version_ + 1;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec || !sync_file(path) || std::rename(path.c_str(), db_file(next).c_str()) != 0) {
    remove_quietly(path);
    *error = "cannot store the uploaded file";
    return ChangeResult::kStorageError;
  }
  sync_dir((fs::path(dir_) / "db").string());
  const long long previous = version_, previous_start = chain_start_, previous_size = size_;
  const std::string previous_at = uploaded_at_;
  version_ = next;
  // The upload starts a new chain. At version 5 with chain start 2, it makes v6 with chain start
  // 6, and patch_info(5) then reports no patches.
  chain_start_ = next;
  size_ = static_cast<long long>(size);
  uploaded_at_ = utc_now_text();
  if (!save_locked(error)) {
    version_ = previous;
    chain_start_ = previous_start;
    size_ = previous_size;
    uploaded_at_ = previous_at;
    clean_locked();
    return ChangeResult::kStorageError;
  }
  // In that example this removes v5.db and patches 2.sql to 5.sql, since none lie in [6, 6).
  clean_locked();  // the older version and its patches
  *after = DbStatus{true, version_, size_, uploaded_at_};
  return ChangeResult::kOk;
}

// Exact match on an already normalised key; the pointer stays valid only until allow_ changes, and
// the caller must hold the mutex.
AllowEntry* DbServerStore::find_locked(const std::string& normalised) {
  for (AllowEntry& e : allow_) {
    if (e.email == normalised) return &e;
  }
  return nullptr;
}

std::vector<AllowEntry> DbServerStore::allow_list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allow_;
}

bool DbServerStore::add_email(const std::string& email, const std::string& label,
                              std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = normalise_email(email);
  // A snapshot so that a failed state write can undo the change; the used mark of a listed address
  // is left as it was.
  std::vector<AllowEntry> before = allow_;
  if (AllowEntry* e = find_locked(key)) {
    e->label = label;
  } else {
    allow_.push_back(AllowEntry{key, label, false, ""});
  }
  if (!save_locked(error)) {
    allow_ = before;
    return false;
  }
  return true;
}

bool DbServerStore::remove_email(const std::string& email, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = normalise_email(email);
  std::vector<AllowEntry> before = allow_;
  bool found = false;
  for (auto it = allow_.begin(); it != allow_.end(); ++it) {
    if (it->email == key) {
      allow_.erase(it);
      found = true;
      break;
    }
  }
  // Returns without writing *error, which callers use to tell "not listed" from a storage failure.
  if (!found) return false;
  if (!save_locked(error)) {
    allow_ = before;
    return false;
  }
  return true;
}

bool DbServerStore::is_allowed(const std::string& email) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = normalise_email(email);
  // The used mark is not consulted, so a used address stays allowed and may register again.
  for (const AllowEntry& e : allow_) {
    if (e.email == key) return true;
  }
  return false;
}

long long DbServerStore::issue_serial(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = normalise_email(email);
  std::vector<AllowEntry> before = allow_;
  // Serials count up from next_serial_: 1000 is returned and 1001 is kept for the next call. An
  // address not on the list still gets a serial and a record, but no used mark.
  const long long serial = next_serial_++;
  const std::string now = utc_now_text();
  if (AllowEntry* e = find_locked(key)) {
    e->used = true;
    e->used_at = now;
  }
  issued_.push_back(Json{{"serial", serial}, {"email", key}, {"issued_at", now}});
  std::string error;
  if (!save_locked(&error)) {
    allow_ = before;
    --next_serial_;
    // Drops the record appended above, so a failed write leaves the serial and the list as they
    // were.
    issued_.erase(issued_.end() - 1);
    return -1;
  }
  return serial;
}

}  // namespace peer
