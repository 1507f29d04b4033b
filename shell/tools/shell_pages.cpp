// Serves one request of the desktop program's page origin the way its URL
// scheme does, for tests that show the pages in another browser:
//
//   ombrel_shell_pages <path>     e.g. /index.html
//
// Prints one JSON object: "status", "media_type", "policy" (the
// Content-Security-Policy header value, empty when none) and "body" (text
// files only). The answer comes from the program's own embedded asset
// table, its build settings and serve_asset, so a page gets exactly the
// header the window gets, with fresh style nonces on every call.

#include <iostream>
#include <string>

#include "ombrel/core/json_text.h"
#include "shell/src/app_config.h"
#include "shell/src/asset_table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ombrel_shell_pages <path>\n";
    return 2;
  }
  using namespace ombrel::shell;
  ServedAsset asset = serve_asset(embedded_assets(), argv[1], build_settings().remote_api_origin);
  ombrel::Json out = ombrel::Json::object();
  out["status"] = asset.status;
  out["media_type"] = asset.media_type;
  out["policy"] = asset.policy;
  bool text = asset.media_type.rfind("text/", 0) == 0 || asset.media_type.rfind("application/json", 0) == 0;
  out["body"] = text ? asset.body : "";
  std::cout << ombrel::json_text(out) << "\n";
  return 0;
}
