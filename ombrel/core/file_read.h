// Reading one local file whole, safely.
//
// Files named by a user (imported documents, folder descriptions) may be
// anything: a FIFO that never ends, a link to /dev/zero, a file that grows
// while it is read. read_file_bytes opens without blocking, checks the opened
// descriptor (not the name) for a regular file, and stops at a size limit.
// No state; any thread.

#ifndef OMBREL_CORE_FILE_READ_H_
#define OMBREL_CORE_FILE_READ_H_

#include <cstddef>
#include <string>

namespace ombrel {

// The largest file read_file_bytes reads by default: 64 MiB, far above any
// document of the library (the largest real RTF files are a few MB).
inline constexpr std::size_t kMaxDocumentFileBytes = std::size_t{64} << 20;

// Reads the whole regular file at `path` into *bytes. Returns false, leaving
// *bytes unchanged and setting *error (when not null) to "cannot read
// <path>: <reason>", when the path holds a NUL byte, the file cannot be
// opened, is not a regular file (directory, FIFO, device, socket) or holds
// more than `max_bytes` bytes.
bool read_file_bytes(const std::string& path, std::string* bytes, std::string* error,
                     std::size_t max_bytes = kMaxDocumentFileBytes);

}  // namespace ombrel

#endif  // OMBREL_CORE_FILE_READ_H_
