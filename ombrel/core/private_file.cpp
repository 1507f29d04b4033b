// Atomic 0600 file writes.

#include "ombrel/core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ombrel {

// An existing folder returns true at once and keeps whatever mode it has. Only the last folder is
// made with 0700; parents get the default mode.
bool create_private_folder(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder(path);
  if (fs::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && !folder.parent_path().empty()) {
    fs::create_directories(folder.parent_path(), ec);
  }
  // EEXIST is accepted because something may appear at the path after the first check; the check
  // below then rejects a non-folder.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!fs::is_directory(folder, ec)) {
    *error = "cannot create " + path + ": not a folder";
    return false;
  }
  return true;
}

bool make_owner_only(const std::string& path, std::string* error) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link reaches the final else and is left alone.
  if (lstat(path.c_str(), &st) != 0) return true;  // nothing there
  mode_t want;
  if (S_ISDIR(st.st_mode)) {
    want = 0700;
  } else if (S_ISREG(st.st_mode)) {
    want = 0600;
  } else {
    return true;
  }
  // The mask keeps setuid, setgid and sticky bits in the comparison, so a file at 04600 is still
  // changed to 0600.
  if ((st.st_mode & 07777) == want || chmod(path.c_str(), want) == 0) return true;
  *error = "cannot restrict " + path + " to its owner: " + std::strerror(errno);
  return false;
}

bool write_private_file(const std::string& path, const std::string& text, std::string* error) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The temporary file sits beside the target so the rename stays within one file system. mkstemp
  // replaces the six X characters.
  std::string tmp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = mkstemp(tmp.data());  // mode 0600 from the start
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, which keeps the loop from spinning.
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  // close runs even after a failure, so the descriptor is always released.
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    saved = errno != 0 ? errno : saved;
    // The rename is the last step, so on failure the target is unchanged and only the temporary
    // file needs removing.
    unlink(tmp.c_str());
    *error = "cannot write " + path + ": " + std::strerror(saved);
    return false;
  }
  // Make the rename itself durable.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  // A failed folder sync is ignored because the new file is already in place.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace ombrel
