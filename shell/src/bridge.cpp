// The page bridge: dialogs and native commands for the pages.

#include "shell/src/bridge.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "ombrel/core/json_text.h"
#include "shell/src/backend_process.h"
#include "shell/src/dialog_release.h"
#include "shell/src/shell_app.h"

namespace ombrel::shell {
namespace {

// The answer to one call. WebKit reads an answer value in the shared
// script context it has at that moment, which it drops after some idle
// seconds and makes anew (another virtual machine): a value made in the
// call's own context and given after that (a dialog left open for a while)
// is read by the wrong machine, and the program crashes at random. So a value
// is made only while the call is being handled, when its context is the
// shared one; a dialog acknowledges its call at once and gives its answer
// later as script text run in the bridge's world, which carries no value
// across.
class Reply {
 public:
  Reply(Shell* shell, WebKitScriptMessageReply* reply, JSCContext* context, std::string ticket)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), context_(context), ticket_(std::move(ticket)) {}
  ~Reply() {
    if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // At once, while the call is being handled.
  void value(const Json& v) {
    JSCValue* js = jsc_value_new_from_json(context_, json_text(v).c_str());
    webkit_script_message_reply_return_value(reply_, js);
    g_object_unref(js);
    release();
  }
  void error(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    release();
  }

  // Acknowledges the call with {"deferred": true}; its answer follows
  // through answer().
  void defer() { value(Json{{"deferred", true}}); }

  // The deferred answer: the relay's ombrelShellAnswer(ticket, value). A page
  // loaded since the call knows no such ticket and ignores it.
  void answer(const Json& v) const {
    if (shell_->view == nullptr) return;
    std::string script = "window.ombrelShellAnswer(" + json_text(Json(ticket_)) + ", " + json_text(v) + ");";
    webkit_web_view_evaluate_javascript(shell_->view, script.c_str(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  void release() {
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    context_ = nullptr;
  }

  Shell* shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;  // the call's; valid only while it is handled
  std::string ticket_;  // the relay's name for the call
};

std::string text_member(const Json& obj, const char* name, const std::string& fallback = "") {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_member(const Json& obj, const char* name) {
  if (!obj.is_object()) return false;
  auto it = obj.find(name);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// ask: Yes/No, answers true or false; message: OK, answers null.
void show_message_dialog(Shell* shell, bool ask, const std::string& message, const Json& options,
                         std::unique_ptr<Reply> reply) {
  std::string kind = text_member(options, "kind", "info");
  GtkWidget* dialog = gtk_message_dialog_new(shell->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(kind), ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  std::string title = text_member(options, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_object_set_data(G_OBJECT(dialog), "ombrel-ask", GINT_TO_POINTER(ask ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                     bool is_ask = g_object_get_data(G_OBJECT(d), "ombrel-ask") != nullptr;
                     r->answer(is_ask ? Json(response == GTK_RESPONSE_YES) : Json(nullptr));
                     // Escape may have queued another close for this dialog
                     // that is still to run.
                     destroy_dialog_from_response(GTK_WIDGET(d));
                   }),
                   reply.get());
  reply.release()->defer();
  gtk_widget_show(dialog);
}

struct OpenRequest {
  bool multiple = false;
  std::unique_ptr<Reply> reply;
};

// The native chooser for files or folders; answers null when cancelled, one
// path, or a list of paths when `multiple` was asked for.
void show_open_dialog(Shell* shell, const Json& options, std::unique_ptr<Reply> reply, const char* fixed_title,
                      bool force_single_folder) {
  bool directory = force_single_folder || bool_member(options, "directory");
  bool multiple = !force_single_folder && bool_member(options, "multiple");
  std::string title = fixed_title != nullptr ? fixed_title : text_member(options, "title");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), shell->window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  std::string start = force_single_folder ? "" : text_member(options, "defaultPath");
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  if (!directory && options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const Json& f : options["filters"]) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_member(f, "name", "Files").c_str());
      if (f.is_object() && f.contains("extensions") && f["extensions"].is_array()) {
        for (const Json& ext : f["extensions"]) {
          if (!ext.is_string()) continue;
          std::string lower = ext.get<std::string>(), upper = lower;
          for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
          gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
          gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
  }
  reply->defer();
  auto* request = new OpenRequest{multiple, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<OpenRequest> req(static_cast<OpenRequest*>(data));
                     Json result(nullptr);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json paths = Json::array();
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         paths.push_back(static_cast<char*>(it->data));
                       }
                       g_slist_free_full(files, g_free);
                       if (req->multiple) {
                         result = paths;
                       } else if (!paths.empty()) {
                         result = paths[0];
                       }
                     }
                     req->reply->answer(result);
                     // GTK is still delivering the closing event to the
                     // chooser's window here, and Escape may have queued
                     // another close for it; it is let go once those are done.
                     unref_after_pending_callbacks(d);
                   }),
                   request);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The command dispatcher: the three commands by name, else "command {} not found".
void dispatch_command(Shell* shell, const std::string& name, std::unique_ptr<Reply> reply) {
  if (name == "open_folder_dialog") {
    show_open_dialog(shell, Json::object(), std::move(reply), "Select Document Folder", true);
    return;
  }
  CommandResult r = run_immediate_command(name, platform_locations().app_data_dir);
  if (r.ok) {
    reply->value(Json::parse(r.value));
  } else {
    reply->error(r.error);
  }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  Json call = Json(nullptr);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = Json::parse(text, nullptr, false);
    g_free(text);
  }
  auto reply = std::make_unique<Reply>(shell, raw, jsc_value_get_context(value), text_member(call, "ticket"));
  if (!call.is_object()) {
    reply->error("malformed bridge call");
    return TRUE;
  }
  std::string kind = text_member(call, "kind"), name = text_member(call, "name");
  Json options = call.contains("options") ? call["options"] : Json::object();
  if (kind == "command") {
    dispatch_command(shell, name, std::move(reply));
  } else if (kind == "dialog" && (name == "ask" || name == "message")) {
    show_message_dialog(shell, name == "ask", text_member(call, "message"), options, std::move(reply));
  } else if (kind == "dialog" && name == "open") {
    show_open_dialog(shell, options, std::move(reply), nullptr, false);
  } else {
    reply->error("not allowed: " + kind + " " + name);
  }
  return TRUE;
}

}  // namespace

void register_page_bridge(WebKitUserContentManager* ucm, Shell* shell) {
  g_signal_connect(ucm, "script-message-with-reply-received::ombrel", G_CALLBACK(on_bridge_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ombrel", kBridgeWorld);
}

}  // namespace ombrel::shell
