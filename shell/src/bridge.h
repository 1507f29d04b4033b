// The page bridge: what the pages may ask of the shell.
//
// Only the three dialogs (ask, message, open files or a folder) and the three
// native commands (`get_app_data_dir`, `get_db_path`, `open_folder_dialog`).
// The message handler lives in an isolated script world of the top frame and
// is reached only through the relay script on ombrel://localhost pages, so
// the document frame and other frames cannot call it. All calls arrive and
// answer on the GTK main thread; dialogs are non-blocking, so a call that
// waits for one never holds the main loop.

#ifndef OMBREL_SHELL_BRIDGE_H_
#define OMBREL_SHELL_BRIDGE_H_

#include <webkit2/webkit2.h>

namespace ombrel::shell {

struct Shell;

// The script world of the bridge's message handler and relay.
inline constexpr const char* kBridgeWorld = "ombrel-shell";

// Registers the handler "ombrel" (with replies) in kBridgeWorld.
void register_page_bridge(WebKitUserContentManager* ucm, Shell* shell);

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_BRIDGE_H_
