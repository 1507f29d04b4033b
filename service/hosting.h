// GET /api/health, the page routes (/, /index.html, /indexer.html,
// /research.html) and the /static folder.
//
// Pages are looked up in the static folder at each request; only the
// desktop program's pages and the service's own may frame them. /static serves
// only regular files below the static folder: no "..", no dot-files, and no
// way out through a symbolic link (the real path must stay inside).

#ifndef OMBREL_SERVICE_HOSTING_H_
#define OMBREL_SERVICE_HOSTING_H_

#include <optional>
#include <string>

#include "service/http/app.h"

namespace ombrel::service {

void register_health_route(App& app);
// The page routes and /static; call only when the static folder exists.
void register_page_routes(App& app);

// The real path of the file that `/static/<relative>` names, or nullopt when
// it is missing, not a regular file, or not below `static_dir`.
std::optional<std::string> resolve_static_file(const std::string& static_dir,
                                               const std::string& relative);

// The Content-Security-Policy of the page routes and of HTML under /static:
// frame-ancestors limited to the desktop program's page origin (and its
// http(s)://ombrel.localhost forms) and the service's own two addresses.
// Every page route and /static file is also sent with
// X-Content-Type-Options: nosniff.
const std::string& page_frame_policy();

// Media type chosen from a file name's extension.
std::string media_type_for(const std::string& file_name);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HOSTING_H_
