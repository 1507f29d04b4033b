// Preloaded (LD_PRELOAD) into the real program by a kill test: holds the
// COMMIT that ends the transaction of a chosen statement, so that the test
// kills the program with all of that transaction's work done and none of it
// committed.
//
// HOLD_COMMIT_AFTER names a piece of SQL text. The first connection that
// prepares a statement holding that text has its next COMMIT held: as it
// begins, "holding COMMIT" is written to standard error, and the COMMIT
// waits until the file HOLD_COMMIT_RELEASE exists ("released COMMIT" as it
// goes on). Only that one COMMIT is held; every call goes on to SQLite.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*prepare_fn)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
typedef int (*exec_fn)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);

static pthread_once_t resolved = PTHREAD_ONCE_INIT;
static prepare_fn real_prepare;
static exec_fn real_exec;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static sqlite3* armed;  // the connection whose next COMMIT is held
static int held;        // the COMMIT has been held

static void resolve(void) {
  real_prepare = (prepare_fn)dlsym(RTLD_NEXT, "sqlite3_prepare_v2");
  real_exec = (exec_fn)dlsym(RTLD_NEXT, "sqlite3_exec");
}

static void say(const char* line) {
  ssize_t n = write(2, line, strlen(line));
  (void)n;
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt,
                       const char** tail) {
  pthread_once(&resolved, resolve);
  const char* after = getenv("HOLD_COMMIT_AFTER");
  if (after != NULL && *after != '\0' && sql != NULL) {
    size_t length = bytes < 0 ? strlen(sql) : strnlen(sql, (size_t)bytes);
    if (memmem(sql, length, after, strlen(after)) != NULL) {
      pthread_mutex_lock(&lock);
      if (armed == NULL && !held) armed = db;
      pthread_mutex_unlock(&lock);
    }
  }
  return real_prepare(db, sql, bytes, stmt, tail);
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                 void* arg, char** error) {
  pthread_once(&resolved, resolve);
  int hold = 0;
  if (sql != NULL && strcmp(sql, "COMMIT") == 0) {
    pthread_mutex_lock(&lock);
    if (armed == db && !held) {
      held = 1;
      hold = 1;
    }
    pthread_mutex_unlock(&lock);
  }
  if (hold) {
    const char* release = getenv("HOLD_COMMIT_RELEASE");
    const struct timespec tick = {0, 10 * 1000 * 1000};
    say("holding COMMIT\n");
    while (release == NULL || access(release, F_OK) != 0) nanosleep(&tick, NULL);
    say("released COMMIT\n");
  }
  return real_exec(db, sql, callback, arg, error);
}
