// The desktop program: one window on the embedded pages.
//
// run_shell runs one GtkApplication per session under the application
// identifier: its first activation builds the window and its web view on
// the GTK main thread, registers the `ombrel` URL scheme over the embedded
// asset table, the page bridge and the close handler, starts the backend on
// a detached thread and the updater's check on another; a second launch
// only raises that window and ends.

#ifndef OMBREL_SHELL_SHELL_APP_H_
#define OMBREL_SHELL_SHELL_APP_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/src/backend_process.h"

namespace ombrel::shell {

// The program's entry point; takes no arguments and never returns normally
// (the process exits when the window has closed).
int run_shell();

// The shared state of the running program; created once by run_shell.
struct Shell {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // the window's web view, once built
  BackendProcess backend;
};

// The setup hook: starts start_backend on a detached thread; returns at once.
// Ends the program when the thread cannot be created.
void spawn_backend_thread(Shell* shell);

// The window-event handler: acts on the close request only and never
// prevents the close.
gboolean stop_backend_on_close(GtkWidget* window, GdkEvent* event, gpointer shell);

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_SHELL_APP_H_
