// Letting dialogs go from their own response handlers.
//
// Escape (a dialog's "close" key) does not close a GtkDialog at once: GTK
// queues an idle callback that sends the dialog a delete event, which gives
// the response. A second Escape that reaches the dialog before that callback
// has run (a key held down repeats; a busy program reads two presses at once)
// queues a second callback, and GTK forgets the first one's id: the first
// callback gives the response, and the second stays queued with a plain
// pointer to the dialog and no reference. A dialog destroyed in that response
// is freed before the second callback runs, which then reads and writes the
// freed memory ("invalid unclassed pointer in cast to 'GtkWindow'") and may
// spoil whatever took it, such as the next dialog.
//
// So a dialog is destroyed at once (it leaves the screen, loses its window
// and gets no more events) but its memory is held until an idle callback of
// lower priority than GTK's: every close callback still queued for it runs
// first and finds a live object with no window, and does nothing.

#ifndef OMBREL_SHELL_DIALOG_RELEASE_H_
#define OMBREL_SHELL_DIALOG_RELEASE_H_

#include <gtk/gtk.h>

namespace ombrel::shell {

// Drops one reference to `object` once the callbacks of default priority
// queued before it have run. Takes over the caller's reference.
inline void unref_after_pending_callbacks(gpointer object) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      object, nullptr);
}

// Destroys `dialog` from its response handler, keeping its memory until the
// callbacks still queued for it have run.
inline void destroy_dialog_from_response(GtkWidget* dialog) {
  g_object_ref(dialog);
  gtk_widget_destroy(dialog);
  unref_after_pending_callbacks(dialog);
}

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_DIALOG_RELEASE_H_
