// Private files: written whole or not at all, readable by the owner only.
//
// For secrets and settings (the device key file, `.env`): the text goes to a
// new file of mode 0600 beside the target, is flushed to disk and renamed over
// the target, so a reader sees the old file or the new one, never a part.
// Any thread; two writers of one path must be serialised by the caller.

#ifndef OMBREL_CORE_PRIVATE_FILE_H_
#define OMBREL_CORE_PRIVATE_FILE_H_

#include <string>

namespace ombrel {

// Writes `text` to `path` as described above, creating missing folders.
// Returns false (and sets *error to a text naming the path, never the
// content) when any step fails; the earlier file then stays as it was and no
// temporary file is left.
bool write_private_file(const std::string& path, const std::string& text, std::string* error);

// Creates the folder `path` for the owner only (mode 0700) when it is
// missing; missing parents are created as usual. An existing folder is left
// as it is. Returns false (and sets *error) when the folder cannot be made.
bool create_private_folder(const std::string& path, std::string* error);

// Makes the folder or file at `path` the owner's only: mode 0700 for a
// folder, 0600 for a regular file, whatever it had (an older version, or a
// hand, may have left it open to others). Nothing at `path`, or a symbolic
// link, is left alone. Returns false (and sets *error) when the mode cannot
// be set.
bool make_owner_only(const std::string& path, std::string* error);

}  // namespace ombrel

#endif  // OMBREL_CORE_PRIVATE_FILE_H_
