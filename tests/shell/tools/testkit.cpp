// Test kit of the desktop program's end-to-end tests.
//
//   ombrel_shell_testkit keygen <dir>          minisign key pair: update_key.sec,
//                                              update_key.pub.b64, update_key.h
//   ombrel_shell_testkit sign <sec> <file> <out>
//                                              base64 of a minisign signature file
//   ombrel_shell_testkit notify-recorder <out> a notification service on the
//                                              session bus; one JSON line per Notify
//   ombrel_shell_testkit screenshot <png> [x y w h seconds]
//                                              the X root window as PNG; with a
//                                              region, once text shows in it
//   ombrel_shell_testkit serve <dir> <port>    static files on 127.0.0.1:<port>
//
// Started under the name ombrel-backend it is the stand-in backend: it writes
// its arguments, working folder, environment and file mode to
// $OMBREL_STANDIN_RECORD, then serves on 127.0.0.1:8000 /api/health and
// POST /probe/report (each report appended as one JSON line, with the
// request's Origin, to $OMBREL_STANDIN_REPORTS).

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/core/json_text.h"
#include "service/http/app.h"
#include "service/http/replies.h"
#include "tests/shell/support/minisign_signer.h"

extern char** environ;

namespace fs = std::filesystem;
using ombrel::Json;
using namespace ombrel::shell::testing;

namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file_atomic(const std::string& p, const std::string& data) {
  std::string tmp = p + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  fs::rename(tmp, p);
}

void append_line(const std::string& p, const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::ofstream out(p, std::ios::app);
  out << line << "\n";
}

// ---- minisign ----

int keygen(const std::string& dir) {
  MinisignKey key = make_minisign_key();
  std::string pub_b64 = public_key_b64(key);
  fs::create_directories(dir);
  write_file_atomic(dir + "/update_key.sec", secret_key_file(key));
  write_file_atomic(dir + "/update_key.pub.b64", pub_b64);
  write_file_atomic(dir + "/update_key.h", "#define OMBREL_UPDATE_PUBKEY \"" + pub_b64 + "\"\n");
  return 0;
}

int sign(const std::string& sec_path, const std::string& data_path, const std::string& out_path) {
  MinisignKey key;
  if (!read_secret_key_file(read_file(sec_path), &key)) return 2;
  write_file_atomic(out_path, sign_b64(key, read_file(data_path)));
  return 0;
}

// ---- notification recorder ----

const char kNotifyXml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

std::string g_record_path;

void on_notify_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  static guint32 next_id = 1;
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    Json line = {{"app_name", app}, {"summary", summary}, {"body", body}};
    append_line(g_record_path, ombrel::json_text(line));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_id++));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "recorder", "ombrel", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

int notify_recorder(const std::string& out) {
  g_record_path = out;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotifyXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_notify_call, nullptr, nullptr, {nullptr}};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ctx {
    GDBusNodeInfo* info;
    const GDBusInterfaceVTable* vtable;
  } ctx{info, &vtable};
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* conn, const gchar*, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", c->info->interfaces[0], c->vtable,
                                          nullptr, nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) { std::exit(3); }, &ctx, nullptr);
  g_main_loop_run(loop);
  return 0;
}

// ---- screenshot ----

// Distinct colours of a part of a picture: a few for a plain surface, many
// once text is drawn on it (its anti-aliased edges).
size_t distinct_colours(GdkPixbuf* pix, int x, int y, int w, int h) {
  int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  std::set<std::uint32_t> seen;
  for (int row = std::max(0, y); row < std::min(y + h, gdk_pixbuf_get_height(pix)); ++row) {
    for (int col = std::max(0, x); col < std::min(x + w, gdk_pixbuf_get_width(pix)); ++col) {
      const guchar* p = px + row * stride + col * n;
      seen.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  }
  return seen.size();
}

// The X root window as PNG. With a region, waits (up to `seconds`) until
// text is drawn in it before saving; a region still plain by then is saved
// all the same and answered with status 5.
int screenshot(const std::string& out, const std::vector<int>& region) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GdkWindow* root = gdk_get_default_root_window();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(region.size() == 5 ? region[4] : 0);
  for (;;) {
    GdkPixbuf* pix = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (pix == nullptr) return 3;
    bool drawn = region.size() != 5 || distinct_colours(pix, region[0], region[1], region[2], region[3]) >= 16;
    if (drawn || std::chrono::steady_clock::now() >= deadline) {
      bool ok = gdk_pixbuf_save(pix, out.c_str(), "png", nullptr, nullptr);
      g_object_unref(pix);
      return !ok ? 4 : drawn ? 0 : 5;
    }
    g_object_unref(pix);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// ---- servers ----

int serve(const std::string& dir, int port) {
  httplib::Server server;
  server.set_mount_point("/", dir);
  if (!server.bind_to_port("127.0.0.1", port)) return 2;
  server.listen_after_bind();
  return 0;
}

int standin(int argc, char** argv) {
  Json record;
  record["args"] = Json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["cwd"] = fs::current_path().string();
  record["pid"] = static_cast<long>(getpid());
  record["ppid"] = static_cast<long>(getppid());
  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  record["env"] = env;
  struct stat st;
  record["mode"] = ::stat(argv[0], &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  const char* path = std::getenv("OMBREL_STANDIN_RECORD");
  if (path != nullptr) write_file_atomic(path, ombrel::json_text(record));

  const char* reports = std::getenv("OMBREL_STANDIN_REPORTS");
  std::string reports_path = reports != nullptr ? reports : "/dev/null";
  ombrel::service::ServiceContext ctx;
  ombrel::service::App app(ctx);
  app.add("GET", "/api/health", [](ombrel::service::Call& c) {
    ombrel::service::reply_json(c.res, Json{{"status", "healthy"}, {"documents", 0}});
  });
  app.add("POST", "/probe/report", [reports_path](ombrel::service::Call& c) {
    Json body = Json::parse(c.req.body, nullptr, false);
    Json line = {{"origin", c.req.get_header_value("Origin")}, {"body", body.is_discarded() ? Json(c.req.body) : body}};
    append_line(reports_path, ombrel::json_text(line));
    ombrel::service::reply_json(c.res, Json{{"ok", true}});
  });
  // Like the real backend: end when the desktop program is gone.
  if (const char* parent = std::getenv("OMBREL_PARENT_PID")) {
    pid_t ppid = static_cast<pid_t>(std::atol(parent));
    std::thread([ppid] {
      while (::kill(ppid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::_Exit(0);
    }).detach();
  }
  // A document frame for the probe: reports what it can reach of the shell.
  app.add("GET", "/probe/frame", [](ombrel::service::Call& c) {
    ombrel::service::reply_html(c.res,
        "<!doctype html><title>frame</title><script>"
        "const h = window.webkit && window.webkit.messageHandlers;"
        "fetch('/probe/report', {method: 'POST', headers: {'Content-Type': 'application/json'},"
        " body: JSON.stringify({phase: 'frame', bridge: typeof window.shellBridge,"
        " handler: typeof (h && h.ombrel), origin: location.origin})});"
        "</script>");
  });
  // Frames that try to take the window away from its page, one per step:
  // a target=_top link, window.open to "_top" and "_blank" from a click,
  // and a link with a download attribute. Each covers its whole frame, so a
  // click anywhere in the window hits it, and tells its parent when it is
  // ready and when it was clicked.
  app.add("GET", "/probe/escape", [](ombrel::service::Call& c) {
    std::string step = c.req.get_param_value("step");
    const std::string landing = "http://127.0.0.1:8000/probe/landing";
    const std::string cover = " style=\"position:fixed;inset:0;display:block;background:#fde;border:0\"";
    std::string target;
    if (step == "link") {
      target = "<a id=\"t\" href=\"" + landing + "\" target=\"_top\"" + cover + ">escape</a>";
    } else if (step == "open") {
      target = "<button id=\"t\"" + cover + " onclick=\"window.open('" + landing + "', '_top'); window.open('" +
               landing + "', '_blank')\">open</button>";
    } else if (step == "download") {
      target = "<a id=\"t\" href=\"/probe/download\" download=\"probe-download.txt\"" + cover + ">download</a>";
    } else {
      ombrel::service::reply_html(c.res, "no such step", 404);
      return;
    }
    ombrel::service::reply_html(c.res,
        "<!doctype html><title>escape</title><body>" + target +
        "<script>const step = " + ombrel::json_text(Json(step)) + ";"
        "document.getElementById('t').addEventListener('click', () => parent.postMessage({clicked: step}, '*'));"
        "parent.postMessage({ready: step}, '*');</script></body>");
  });
  // Where an escape would land: reports once it is shown (the request alone
  // is made before the shell can refuse the reply).
  app.add("GET", "/probe/landing", [](ombrel::service::Call& c) {
    ombrel::service::reply_html(c.res,
        "<!doctype html><title>landed</title><p>landed</p><script>"
        "fetch('/probe/report', {method: 'POST', headers: {'Content-Type': 'application/json'},"
        " body: JSON.stringify({phase: 'landed', top: window === window.top})});</script>");
  });
  app.add("GET", "/probe/download", [reports_path](ombrel::service::Call& c) {
    append_line(reports_path, ombrel::json_text(Json{{"origin", ""}, {"body", {{"phase", "download-requested"}}}}));
    c.res.set_header("Content-Disposition", "attachment; filename=\"probe-download.txt\"");
    c.res.set_content("downloaded\n", "application/octet-stream");
  });
  // What the probe page should do after its first report.
  app.add("GET", "/probe/plan", [](ombrel::service::Call& c) {
    const char* plan = std::getenv("OMBREL_PROBE_PLAN");
    ombrel::service::reply_json(c.res, Json{{"plan", plan != nullptr ? plan : ""}});
  });
  if (app.bind("127.0.0.1", 8000) < 0) {
    for (;;) pause();  // another service holds the port; stay a quiet child
  }
  app.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 2;
  if (fs::path(argv[0]).filename() == "ombrel-backend") return standin(argc, argv);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) return keygen(argv[2]);
  if (cmd == "sign" && argc == 5) return sign(argv[2], argv[3], argv[4]);
  if (cmd == "notify-recorder" && argc == 3) return notify_recorder(argv[2]);
  if (cmd == "screenshot" && (argc == 3 || argc == 8)) {
    std::vector<int> region;
    for (int i = 3; i < argc; ++i) region.push_back(std::atoi(argv[i]));
    return screenshot(argv[2], region);
  }
  if (cmd == "serve" && argc == 4) return serve(argv[2], std::atoi(argv[3]));
  std::cerr << "usage: see the head of tests/shell/tools/testkit.cpp\n";
  return 1;
}
