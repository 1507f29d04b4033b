// Reading one local file whole, safely.

#include "ombrel/core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrel {

bool read_file_bytes(const std::string& path, std::string* bytes, std::string* error,
                     std::size_t max_bytes) {
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot read " + path + ": " + reason;
    return false;
  };
  // The C library would open only the part before a NUL: "x\0.html" names
  // the file "x".
  if (path.find('\0') != std::string::npos) return fail("the path holds a NUL byte");
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    close(fd);
    return fail(dir ? std::strerror(EISDIR) : "not a regular file");
  }
  const std::string too_large =
      "larger than " + std::to_string(max_bytes >> 20) + " MiB (" + std::to_string(max_bytes) +
      " bytes)";
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    close(fd);
    return fail(too_large);
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      close(fd);
      return fail(too_large);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  *bytes = std::move(data);
  return true;
}

}  // namespace ombrel
