// The desktop program: window, web view, the `ombrel` URL scheme.

#include "shell/src/shell_app.h"

#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ombrel/core/private_file.h"
#include "service/http/app.h"
#include "shell/src/app_config.h"
#include "shell/src/asset_table.h"
#include "shell/src/bridge.h"
#include "shell/src/updater_ui.h"

namespace ombrel::shell {
namespace {

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "error while running the application: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string shell_origin() { return std::string(service::kShellScheme) + "://localhost"; }

// Answers one request of the `ombrel` scheme from the asset table.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool local = parsed != nullptr && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
  if (unescaped != nullptr) {
    path = unescaped;
    g_free(unescaped);
  }
  // Only ombrel://localhost is the shell's origin; any other host has nothing.
  ServedAsset asset;
  if (local) {
    asset = serve_asset(embedded_assets(), path, build_settings().remote_api_origin);
  } else {
    asset.body = "Not found";
    asset.media_type = "text/plain; charset=utf-8";
  }

  auto* body = new std::string(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, asset.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.media_type.c_str());
  if (!asset.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset.policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The origin of a development build's pages (the Library service), or empty.
std::string dev_origin() {
  std::string url = build_settings().dev_page_url;
  if (url.empty()) return "";
  size_t host = url.find("://");
  size_t slash = host == std::string::npos ? std::string::npos : url.find('/', host + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// The window's page: index.html of the asset table, or in a development
// build the page address of the Library service.
std::string window_page_uri() {
  std::string dev = build_settings().dev_page_url;
  return dev.empty() ? shell_origin() + "/" + kWindowPage : dev;
}

bool is_shell_page(const std::string& uri) {
  std::string dev = dev_origin();
  return starts_with(uri, shell_origin() + "/") || (!dev.empty() && starts_with(uri, dev + "/"));
}

// Where a navigation may go at all: the shell's pages, and for frames the
// service and the remote API host (the policy narrows frames further).
bool navigation_allowed(const std::string& uri) {
  std::string remote = build_settings().remote_api_origin;
  return is_shell_page(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
         starts_with(uri, "http://127.0.0.1:8000/") || starts_with(uri, "http://localhost:8000/") ||
         (!remote.empty() && starts_with(uri, remote + "/"));
}

// WebKit's text, or "" where it has none (a request without an address).
std::string text_or_empty(const char* text) { return text == nullptr ? "" : text; }

// The window's main frame shows only the shell's own pages: a frame that
// navigates the top window (a target=_top link, window.open with "_top",
// top.location) to the service or anywhere else is refused when the reply
// arrives, which is the first point where the main frame can be told from a
// frame. Replies that WebKit would hand to a download are refused, no new
// windows are opened, and everything else outside the allowed places (a
// dropped file included) is refused before it is requested.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      if (navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
      bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
      if ((main_frame && !is_shell_page(uri)) || !webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Downloads of any kind (a link with a download attribute included) are
// cancelled before they write anything.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// How often a development build asks for its page again, 500 ms apart.
constexpr int kDevPageRetries = 180;

// A refused main-frame load leaves the page that was shown; WebKit's own
// error page is never put in its place. A development build loads its page
// from the service, which the program starts at the same time: while the
// service cannot be reached yet, the page is asked for again every 500 ms,
// for 90 s at most (as the pages wait for the service).
gboolean keep_page_on_failed_load(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  static int dev_retries = 0;
  std::string dev = build_settings().dev_page_url;
  if (uri != nullptr && !dev.empty() && dev == uri && error != nullptr &&
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) && dev_retries++ < kDevPageRetries) {
    g_timeout_add(500, +[](gpointer data) -> gboolean {
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(data), window_page_uri().c_str());
      return G_SOURCE_REMOVE;
    }, view);
    return TRUE;
  }
  return uri == nullptr || !is_shell_page(uri);
}

// Whatever else made the main frame leave the shell's pages (about:blank from
// a frame's script, say), the window goes back to its page.
void return_to_shell_page(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && !is_shell_page(uri)) {
    webkit_web_view_load_uri(view, window_page_uri().c_str());
  }
}

void add_user_script(WebKitUserContentManager* ucm, const char* name, const char* world) {
  const ShellScript* script = embedded_assets().script(name);
  if (script == nullptr) fatal(std::string("missing shell script ") + name);
  std::string allow = shell_origin() + "/*";
  std::string dev = dev_origin().empty() ? "" : dev_origin() + "/*";
  const char* allow_list[] = {allow.c_str(), dev.empty() ? nullptr : dev.c_str(), nullptr};
  WebKitUserScript* us =
      world != nullptr
          ? webkit_user_script_new_for_world(script->text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list, nullptr)
          : webkit_user_script_new(script->text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
}

void post_failure_notification(const std::string& body) {
  NotifyNotification* n = notify_notification_new("Backend Error", body.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error) && error != nullptr) g_error_free(error);  // ignored
  g_object_unref(n);
}

// WebKit holds its storage folders as Unicode text: a folder whose path is
// not valid UTF-8 cannot be named to it as it stands (WebKit would put the
// storage in the working folder instead). Such a folder is reached through a
// link of the user's own with a UTF-8 path, made in the first of the user's
// runtime, cache and temporary folders that has a UTF-8 path, and named after
// the user and the folder it stands for. Returns the path to give WebKit, or
// nullopt when no such link can be made.
std::optional<std::string> utf8_path_for(const std::string& dir) {
  if (g_utf8_validate(dir.c_str(), static_cast<gssize>(dir.size()), nullptr)) return dir;
  // The folder must exist for the link to lead anywhere; the data folder is
  // private to the user.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  char* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, dir.c_str(), static_cast<gssize>(dir.size()));
  std::string name = std::string(kAppIdentifier) + "-" + std::to_string(getuid()) + "-" + std::string(digest, 16);
  g_free(digest);
  for (const char* base : {g_get_user_runtime_dir(), g_get_user_cache_dir(), g_get_tmp_dir()}) {
    if (base == nullptr || !g_utf8_validate(base, -1, nullptr)) continue;
    std::string link = (std::filesystem::path(base) / name).string();
    auto is_ours = [&] {
      struct stat st;
      if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != getuid()) return false;
      char* target = g_file_read_link(link.c_str(), nullptr);
      bool same = target != nullptr && dir == target;
      g_free(target);
      return same;
    };
    if (is_ours()) return link;
    if (::symlink(dir.c_str(), link.c_str()) == 0 && is_ours()) return link;
  }
  return std::nullopt;
}

// The web view's storage and cache: beside the library in the data folder,
// or, without a data folder, kept in memory only.
WebKitWebsiteDataManager* website_data(const std::optional<std::string>& app_data_dir) {
  std::optional<std::string> base = app_data_dir ? utf8_path_for(*app_data_dir) : std::nullopt;
  if (!base) return webkit_website_data_manager_new_ephemeral();
  std::string data_dir = (std::filesystem::path(*base) / "webview").string();
  std::string cache_dir = (std::filesystem::path(*base) / "webview-cache").string();
  return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                         cache_dir.c_str(), nullptr);
}

WebKitWebView* build_web_view(Shell* shell, const std::optional<std::string>& app_data_dir) {
  WebKitWebsiteDataManager* data = website_data(app_data_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Before the first web process exists: the pages run in bubblewrap's sandbox.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);
  webkit_web_context_register_uri_scheme(context, service::kShellScheme, serve_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, service::kShellScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, service::kShellScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  register_page_bridge(ucm, shell);
  add_user_script(ucm, "1_bridge_relay", kBridgeWorld);
  add_user_script(ucm, "2_bridge_api", nullptr);
  add_user_script(ucm, "3_drop_guard", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const char* console = std::getenv("OMBREL_SHELL_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console != nullptr && *console == '1');

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(keep_page_on_failed_load), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(return_to_shell_page), nullptr);
  return view;
}

}  // namespace

void spawn_backend_thread(Shell* shell) {
  try {
    std::thread([shell] { start_backend(platform_locations(), &shell->backend, post_failure_notification); })
        .detach();
  } catch (const std::system_error& e) {
    fatal(std::string("cannot start the backend thread: ") + e.what());
  }
}

gboolean stop_backend_on_close(GtkWidget*, GdkEvent*, gpointer data) {
  stop_backend(&static_cast<Shell*>(data)->backend);
  return FALSE;  // the window closes
}

namespace {

// The first activation builds the window and starts the backend; a later one
// (a second launch, which hands its activation to this process and exits)
// only raises the window.
void activate(GtkApplication* app, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) {
    gtk_window_present(shell->window);
    return;
  }
  // Without an application-data folder the window still opens (its storage
  // then lives in memory); the backend's start reports the failure.
  ShellLocations where = platform_locations();
  // The web view's storage lies in the data folder and would create it
  // open to everyone: it is made first, for the user alone (0700). A
  // failure is reported by the backend's start, which creates it too.
  if (where.app_data_dir) {
    std::string folder_error;
    create_private_folder(*where.app_data_dir, &folder_error);
  }
  WebKitWebView* view = build_web_view(shell, where.app_data_dir);
  shell->view = view;

  GtkWidget* window = gtk_application_window_new(app);
  shell->window = GTK_WINDOW(window);
  gtk_widget_set_name(window, kWindowLabel);
  gtk_window_set_role(GTK_WINDOW(window), kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window), kDisplayName);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(stop_backend_on_close), shell);

  webkit_web_view_load_uri(view, window_page_uri().c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  spawn_backend_thread(shell);
  start_update_check(shell);
}

}  // namespace

int run_shell() {
  g_set_prgname(kAppIdentifier);
  gdk_set_program_class(kAppIdentifier);
  if (!gtk_init_check(nullptr, nullptr)) fatal("cannot open the display");
  g_set_application_name(kDisplayName);
  notify_init(kAppIdentifier);

  static Shell shell;  // registered exactly once; lives until the process ends
  // One instance per session: the application id is owned on the session
  // bus, and a second launch activates the first and ends with status 0.
  // Without a session bus every launch runs on its own.
  GtkApplication* app = gtk_application_new(kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(activate), &shell);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace ombrel::shell
