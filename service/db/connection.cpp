// Connections to the library database, write-ahead logging and hand-over
// copies.

#include "service/db/connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

void remove_file_and_sidecars(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

}  // namespace

// The open connections of one file and whether a LibraryClosed is being
// taken or held.
struct ConnectionGate {
  std::mutex mutex;
  std::condition_variable changed;
  int open = 0;
  bool closing = false;
};

// The statements go before the connection: one closed with a statement
// still open would stay open (and counted as closed) until it went.
struct PreparedConnection {
  explicit PreparedConnection(Database opened) : db(std::move(opened)) {}
  ~PreparedConnection() { statements.clear(); }

  struct Kept {
    std::string sql;
    Statement statement;
    std::uint64_t used;  // when last handed out, by `uses`
  };
  Database db;
  // A deque, so that a statement handed out stays where it is while others
  // are added.
  std::deque<Kept> statements;
  std::uint64_t uses = 0;
};

namespace {

// The connections kept between leases, oldest first, over all files.
struct KeptConnection {
  std::string path;  // normalised
  std::pair<std::uint64_t, std::uint64_t> file_id;
  std::unique_ptr<PreparedConnection> conn;
};

// How many statements are open on `db`.
std::size_t open_statements(sqlite3* db) {
  std::size_t n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr;
       st = sqlite3_next_stmt(db, st)) {
    ++n;
  }
  return n;
}

// Resets a kept statement and clears what was bound to it.
void clear_statement(Statement& st) {
  st.reset();
  sqlite3_clear_bindings(st.raw());
}

struct KeptConnections {
  std::mutex mutex;
  std::deque<KeptConnection> kept;
};

KeptConnections& kept_connections() {
  static KeptConnections* kept = new KeptConnections();  // never destroyed
  return *kept;
}

std::string normalised(const std::string& db_path) {
  return fs::path(db_path).lexically_normal().string();
}

// The device and inode of the file at `path`; zeros when there is none.
std::pair<std::uint64_t, std::uint64_t> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Takes out the kept connections for which `pred` holds, to be closed by
// the caller without any lock held.
template <typename Pred>
std::vector<std::unique_ptr<PreparedConnection>> take_kept(Pred pred) {
  KeptConnections& k = kept_connections();
  std::vector<std::unique_ptr<PreparedConnection>> out;
  std::lock_guard<std::mutex> lock(k.mutex);
  for (auto it = k.kept.begin(); it != k.kept.end();) {
    if (pred(*it)) {
      out.push_back(std::move(it->conn));
      it = k.kept.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::shared_ptr<ConnectionGate> gate_for(const std::string& db_path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ConnectionGate>>* gates =
      new std::map<std::string, std::shared_ptr<ConnectionGate>>();
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<ConnectionGate>& gate = (*gates)[normalised(db_path)];
  if (!gate) gate = std::make_shared<ConnectionGate>();
  return gate;
}

// Counts one open connection until it goes.
struct OpenConnection {
  explicit OpenConnection(std::shared_ptr<ConnectionGate> g) : gate(std::move(g)) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->changed.wait(lock, [this] { return !gate->closing; });
    ++gate->open;
  }
  ~OpenConnection() {
    std::lock_guard<std::mutex> lock(gate->mutex);
    --gate->open;
    gate->changed.notify_all();
  }
  std::shared_ptr<ConnectionGate> gate;
};

}  // namespace

Database get_db(const std::string& db_path) {
  auto counted = std::make_shared<OpenConnection>(gate_for(db_path));
  Database db(db_path, kBusyTimeoutMs);
  db.hold_until_closed(std::move(counted));
  return db;
}

ReadConnection::ReadConnection(const std::string& db_path) : path_(normalised(db_path)) {
  std::shared_ptr<ConnectionGate> gate = gate_for(path_);
  {
    // As get_db: no lease while the file is being closed.
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->changed.wait(lock, [&] { return !gate->closing; });
  }
  // Taken before any connection opens: a file put in place after this is
  // read by a connection that the next lease finds under another id and
  // closes. Taken after, it could name the new file for a connection on
  // the old one. Without a file (zero) the connection is not kept.
  file_id_ = file_id(path_);
  // Those kept for another file at the same path go.
  take_kept([&](const KeptConnection& c) { return c.path == path_ && c.file_id != file_id_; });
  if (file_id_.second != 0) {
    KeptConnections& k = kept_connections();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (auto it = k.kept.begin(); it != k.kept.end(); ++it) {
      if (it->path == path_ && it->file_id == file_id_) {
        conn_ = std::move(it->conn);
        k.kept.erase(it);
        break;
      }
    }
  }
  if (!conn_) conn_ = std::make_unique<PreparedConnection>(get_db(path_));
}

Database& ReadConnection::db() { return conn_->db; }

Statement& ReadConnection::prepared(std::string_view sql) {
  const std::uint64_t now = ++conn_->uses;
  for (PreparedConnection::Kept& kept : conn_->statements) {
    if (kept.sql == sql) {
      clear_statement(kept.statement);
      kept.used = now;
      return kept.statement;
    }
  }
  conn_->statements.push_back({std::string(sql), conn_->db.prepare(sql), now});
  return conn_->statements.back().statement;
}

ReadConnection::~ReadConnection() {
  if (!conn_) return;
  std::deque<PreparedConnection::Kept>& statements = conn_->statements;
  for (PreparedConnection::Kept& kept : statements) clear_statement(kept.statement);
  // The least recently used go beyond the number kept.
  while (statements.size() > kKeptStatements) {
    statements.erase(std::min_element(
        statements.begin(), statements.end(),
        [](const auto& a, const auto& b) { return a.used < b.used; }));
  }
  sqlite3* raw = conn_->db.raw();
  if (open_statements(raw) != statements.size() || file_id_.second == 0) return;
  if (sqlite3_get_autocommit(raw) == 0 &&
      (sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK ||
       sqlite3_get_autocommit(raw) == 0)) {
    return;  // closed with the lease
  }
  std::shared_ptr<ConnectionGate> gate = gate_for(path_);
  std::unique_ptr<PreparedConnection> oldest;  // closed once no lock is held
  // Under the gate's lock: a LibraryClosed either comes later and closes
  // this one with the others kept, or came first and it is closed here.
  std::lock_guard<std::mutex> gate_lock(gate->mutex);
  if (gate->closing) return;
  KeptConnections& k = kept_connections();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.kept.push_back({path_, file_id_, std::move(conn_)});
  if (k.kept.size() > kKeptConnections) {
    oldest = std::move(k.kept.front().conn);
    k.kept.pop_front();
  }
}

void close_kept_connections() {
  take_kept([](const KeptConnection&) { return true; });  // closed as they go
}

LibraryClosed::LibraryClosed(const std::string& db_path, double wait_seconds) {
  std::shared_ptr<ConnectionGate> gate = gate_for(db_path);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(wait_seconds * 1000));
  std::unique_lock<std::mutex> lock(gate->mutex);
  if (!gate->changed.wait_until(lock, deadline, [&] { return !gate->closing; })) return;
  gate->closing = true;
  // The kept connections close now (each takes the gate's lock as it goes).
  lock.unlock();
  const std::string path = normalised(db_path);
  take_kept([&](const KeptConnection& c) { return c.path == path; });
  lock.lock();
  if (!gate->changed.wait_until(lock, deadline, [&] { return gate->open == 0; })) {
    gate->closing = false;
    gate->changed.notify_all();
    return;
  }
  gate_ = std::move(gate);
}

LibraryClosed::~LibraryClosed() {
  if (!gate_) return;
  std::lock_guard<std::mutex> lock(gate_->mutex);
  gate_->closing = false;
  gate_->changed.notify_all();
}

bool library_closing(const std::string& db_path) {
  std::shared_ptr<ConnectionGate> gate = gate_for(db_path);
  std::lock_guard<std::mutex> lock(gate->mutex);
  return gate->closing;
}

void use_write_ahead_log(Database& db) {
  Statement st = db.prepare("PRAGMA journal_mode=WAL");
  std::string mode = st.step() ? st.get_text(0) : "";
  // An in-memory or temporary database keeps its own mode: nothing to hand on.
  if (mode != "wal" && mode != "memory" && !db.path().empty()) {
    throw DbError(SQLITE_ERROR, "the database file refused write-ahead logging (mode " + mode + ")");
  }
}

bool checkpoint_wal(Database& db) {
  Statement st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st.step()) return true;
  return st.get_int(0) == 0;  // busy flag; -1 for the log and page counts: not in WAL mode
}

void write_handover_copy(const std::string& db_path, const std::string& dest_path) {
  const std::string tmp = dest_path + ".part";
  remove_file_and_sidecars(tmp);
  try {
    {
      // The checkpoint only tidies the live file (the copy is whole
      // either way), so it waits for a running writer a short while only.
      Database db(db_path, 1000);
      checkpoint_wal(db);
      // One read transaction: the copy is the state of one moment, and
      // writers go on meanwhile.
      Statement st = db.prepare("VACUUM INTO ?1");
      st.bind(1, tmp);
      st.run();
    }
    {
      Database copy = get_db(tmp);
      Statement st = copy.prepare("PRAGMA journal_mode=DELETE");
      std::string mode = st.step() ? st.get_text(0) : "";
      if (mode != "delete") throw DbError(SQLITE_ERROR, "copy kept journal mode " + mode);
    }
    std::error_code ec;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(dest_path + suffix, ec);
    fs::rename(tmp, dest_path, ec);
    if (ec) throw std::runtime_error("could not place the copy: " + ec.message());
  } catch (...) {
    remove_file_and_sidecars(tmp);
    throw;
  }
}

}  // namespace ombrel::service
