// The updater's dialogs and threads.

#include "shell/src/updater_ui.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "shell/src/app_config.h"
#include "shell/src/dialog_release.h"
#include "shell/src/shell_app.h"
#include "shell/src/updater.h"

namespace ombrel::shell {
namespace {

// Flushed at once, so each line appears even if the process is replaced by execv soon after.
void report(const std::string& line) {
  std::fprintf(stderr, "Updater: %s\n", line.c_str());
  std::fflush(stderr);
}

// Runs `fn` once on the GTK main thread.
void on_main_thread(std::function<void()> fn) {
  // The function is moved to the heap because g_idle_add carries only a raw pointer. The idle
  // callback takes it into a unique_ptr and returns G_SOURCE_REMOVE, so it runs once and is freed.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      task);
}

// A modal Yes/No question; `on_yes` runs on the main thread after "Yes".
void ask(Shell* shell, const std::string& title, const std::string& text, std::function<void()> on_yes) {
  GtkWidget* dialog = gtk_message_dialog_new(shell->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Yes is the default response, so Enter confirms.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  auto* cb = new std::function<void()>(std::move(on_yes));
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer for
  // G_CALLBACK. The handler frees the callback on the first response, and runs it only after Yes.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
                     destroy_dialog_from_response(GTK_WIDGET(d));
                     if (response == GTK_RESPONSE_YES) (*f)();
                   }),
                   cb);
  gtk_widget_show(dialog);
}

// Stops the backend (the new program starts its own) and replaces this
// process by the installed program.
void restart(Shell* shell, const std::string& root) {
  // The backend is stopped first, because the new program starts its own.
  stop_backend(&shell->backend);
  std::string program = (std::filesystem::path(root) / "bin" / "ombrel_search").string();
  char* argv[] = {program.data(), nullptr};
  // execv discards buffered output, so stdout is flushed before the call.
  std::fflush(stdout);
  execv(program.c_str(), argv);
  // Reached only when execv failed; the running program carries on as before.
  report(std::string("restart failed: ") + std::strerror(errno));
}

void install_offer(Shell* shell, UpdateOffer offer) {
  // The thread captures copies of shell and offer. It downloads, verifies against the built-in key
  // and installs away from the GTK thread, then hands only the restart question back through
  // on_main_thread.
  std::thread([shell, offer] {
    OutsideUpdateFetch fetch;
    std::string package, error;
    if (!download_verified_package(&fetch, offer, kVersion, build_settings().update_public_key, &package, &error)) {
      report("refused " + offer.manifest.version + ": " + error);
      return;
    }
    std::string root = running_install_root();
    if (root.empty() || !install_package(package, root, &error)) {
      report("install failed: " + error);
      return;
    }
    report("installed " + offer.manifest.version);
    on_main_thread([shell, root] {
      ask(shell, "Ready to Restart", "The installation was successful, do you want to restart the application now?",
          [shell, root] { restart(shell, root); });
    });
  }).detach();
}

}  // namespace

void start_update_check(Shell* shell) {
  std::string url = build_settings().update_manifest_url;
  // Without a key nothing could ever be installed, so nothing is fetched.
  if (url.empty() || *build_settings().update_public_key == '\0') return;
  // std::thread throws std::system_error when no thread can be started. The catch only logs it.
  try {
    std::thread([shell, url] {
      OutsideUpdateFetch fetch;
      std::string error;
      // nullopt covers both no newer version and a failure; an empty error tells them apart.
      std::optional<UpdateOffer> offer = check_for_update(&fetch, url, kVersion, kUpdatePlatform, &error);
      if (!offer) {
        report(error.empty() ? "no newer version" : "check failed: " + error);
        return;
      }
      report("offering " + offer->manifest.version);
      // The offer is copied into the lambda, since the optional ends with this thread.
      on_main_thread([shell, offer = *offer] {
        ask(shell, update_offer_title(kDisplayName),
            update_offer_text(kDisplayName, offer.manifest.version, kVersion, offer.manifest.notes),
            [shell, offer] { install_offer(shell, offer); });
      });
    }).detach();
  } catch (const std::system_error&) {
    report("cannot start the check");  // the program keeps its version
  }
}

}  // namespace ombrel::shell
