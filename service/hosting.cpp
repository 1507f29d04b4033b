// Health, pages and the static folder.

#include "service/hosting.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/db/connection.h"
#include "service/http/replies.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

// Reads the file whole, in binary, into `out`; false when it cannot be opened or the stream went
// bad while reading, and callers treat false as a missing file.
bool read_whole_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

// `registered` is worked out before the try so both replies carry it; the error_code overload of
// exists turns a failing check into false instead of throwing. Any failure to open the library or
// count its rows becomes a 500 with status "unhealthy" and the exception text.
void health(Call& call) {
  std::error_code ec;
  const bool registered = fs::exists(fs::path(call.ctx.app_data_dir()) / "client.crt", ec);
  try {
    Database db = get_db(call.ctx);
    std::int64_t documents = db.query_int("SELECT COUNT(*) FROM docs").value_or(0);
    std::int64_t folders = db.query_int("SELECT COUNT(*) FROM folders").value_or(0);
    Json reply = Json::object();
    reply["status"] = "healthy";
    reply["db_path"] = call.ctx.db_path;
    reply["documents"] = documents;
    reply["folders"] = folders;
    reply["registered"] = registered;
    reply_json(call.res, reply);
  } catch (const std::exception& e) {
    Json reply = Json::object();
    reply["status"] = "unhealthy";
    reply["error"] = e.what();
    reply["registered"] = registered;
    reply_json(call.res, reply, 500);
  }
}

// Pages of the service may be framed only by the desktop program's pages and
// by the service's own; a file is never read as another type than it is sent.
void add_page_headers(httplib::Response& res, bool html) {
  res.set_header("X-Content-Type-Options", "nosniff");
  if (html) res.set_header("Content-Security-Policy", page_frame_policy());
}

// Sends the page `name` of the static folder, or answers `missing`.
bool send_page(Call& call, const std::string& name) {
  // Returns false without touching the reply when the name does not resolve or cannot be read, so
  // each caller chooses its own answer for a missing page.
  std::optional<std::string> path = resolve_static_file(call.ctx.static_dir, name);
  std::string html;
  if (!path || !read_whole_file(*path, &html)) return false;
  reply_html(call.res, html);
  add_page_headers(call.res, true);
  return true;
}

// A missing index.html is answered with a JSON message instead of the 404 that the named pages
// give.
void serve_ui(Call& call) {
  if (send_page(call, "index.html")) return;
  reply_json(call.res, Json{{"message", "UI not found. Please create static/index.html"}});
}

Handler serve_named_page(std::string name) {
  // `name` is captured by value, so each route keeps its own copy of its page name.
  return [name](Call& call) {
    if (!send_page(call, name)) reply_detail(call.res, 404, "Page not found");
  };
}

void serve_static(Call& call) {
  // The "path" parameter is the rest of the request path after /static, its parts joined by "/".
  std::optional<std::string> path = resolve_static_file(call.ctx.static_dir, call.path_text("path"));
  std::string content;
  if (!path || !read_whole_file(*path, &content)) return reply_detail(call.res, 404, "Not Found");
  call.res.status = 200;
  // The type comes from the resolved real path, so a symbolic link is typed by its target's
  // extension, not by the name asked for.
  const std::string type = media_type_for(*path);
  call.res.set_content(content, type);
  // rfind at position 0 is a prefix test, so "text/html; charset=utf-8" also gets the frame
  // policy.
  add_page_headers(call.res, type.rfind("text/html", 0) == 0);
  // The document frame loads its fonts from here; a font load from another
  // origin (the service under its other host name, say) is a cross-origin
  // request, and the files are public, so any origin may read them (without
  // credentials).
  const std::string& rel = call.path_text("path");
  if (rel.compare(0, 6, "fonts/") == 0) call.res.set_header("Access-Control-Allow-Origin", "*");
}

}  // namespace

const std::string& page_frame_policy() {
  // Built once on first use: "frame-ancestors 'self'" followed by the five origins, each after a
  // space.
  static const std::string policy = [] {
    std::string p = "frame-ancestors 'self'";
    for (const std::string& origin : {std::string(kShellScheme) + "://localhost",
                                      std::string("http://") + kShellScheme + ".localhost",
                                      std::string("https://") + kShellScheme + ".localhost",
                                      std::string("http://127.0.0.1:8000"), std::string("http://localhost:8000")}) {
      p += " " + origin;
    }
    return p;
  }();
  return policy;
}

std::optional<std::string> resolve_static_file(const std::string& static_dir,
                                               const std::string& relative) {
  // Each segment must be a plain name: no empty, "." or ".." segments, no
  // dot-files, no backslashes or NUL bytes.
  if (relative.empty()) return std::nullopt;
  size_t start = 0;
  // `<=` lets a trailing slash yield a final empty segment, which is refused: "css/" splits into
  // "css" and "", and "a//b" also holds an empty segment.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    std::string seg = relative.substr(start, slash == std::string::npos ? std::string::npos
                                                                        : slash - start);
    if (seg.empty() || seg[0] == '.' || seg.find('\\') != std::string::npos ||
        seg.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  char root_buf[PATH_MAX];
  char file_buf[PATH_MAX];
  // realpath resolves "..", "." and symbolic links and fails for a file that does not exist, so a
  // missing file gives nullopt here.
  if (realpath(static_dir.c_str(), root_buf) == nullptr) return std::nullopt;
  const std::string candidate = static_dir + "/" + relative;
  if (realpath(candidate.c_str(), file_buf) == nullptr) return std::nullopt;
  std::string root(root_buf);
  std::string file(file_buf);
  // The trailing slash keeps a sibling folder out: with root "/srv/static/", "/srv/static-old/x"
  // no longer matches as a prefix.
  if (root.back() != '/') root += '/';
  if (file.compare(0, root.size(), root) != 0) return std::nullopt;
  struct stat st;
  // Refuses anything that is not a regular file, such as a directory: "/static/css" gives nullopt
  // even though it resolves inside the root.
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

std::string media_type_for(const std::string& file_name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  // A lowercased copy, so "LOGO.PNG" matches ".png". Matching is by suffix, so "a.woff2" ends with
  // ".woff2" but not with ".woff". A name with no listed extension gets application/octet-stream.
  std::string name = file_name;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : kTypes) {
    const std::string e(ext);
    if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
      return type;
    }
  }
  return "application/octet-stream";
}

// kLocal makes App::is_quick count these routes as quick requests.
void register_health_route(App& app) { app.add("GET", "/api/health", health, App::Reach::kLocal); }

void register_page_routes(App& app) {
  app.add("GET", "/", serve_ui, App::Reach::kLocal);
  app.add("GET", "/index.html", serve_named_page("index.html"), App::Reach::kLocal);
  app.add("GET", "/indexer.html", serve_named_page("indexer.html"), App::Reach::kLocal);
  app.add("GET", "/research.html", serve_named_page("research.html"), App::Reach::kLocal);
  app.add("GET", "/static/{path:path}", serve_static, App::Reach::kLocal);
}

}  // namespace ombrel::service
