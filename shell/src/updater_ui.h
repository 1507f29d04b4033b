// The updater's dialogs and threads.
//
// start_update_check runs the manifest check on a thread of its own and, on
// the main thread, asks whether to install a newer version; the download,
// signature check and install run on another thread, and a successful
// install offers the restart. Failures are written to standard error and
// the program keeps running with its current version.

#ifndef OMBREL_SHELL_UPDATER_UI_H_
#define OMBREL_SHELL_UPDATER_UI_H_

namespace ombrel::shell {

struct Shell;

// Starts the check at launch; does nothing unless the build set both the
// manifest endpoint and the public key.
void start_update_check(Shell* shell);

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_UPDATER_UI_H_
