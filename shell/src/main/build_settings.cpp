// The build settings of this program, from compile definitions.

#include "shell/src/app_config.h"

#ifdef OMBREL_BUILD_SETTINGS_HEADER
#include OMBREL_BUILD_SETTINGS_HEADER  // defines OMBREL_UPDATE_PUBKEY
#endif

#ifndef OMBREL_REMOTE_API_ORIGIN
// A setting not given by the compile definitions or the settings header becomes an empty string.
#define OMBREL_REMOTE_API_ORIGIN ""
#endif
#ifndef OMBREL_UPDATE_MANIFEST_URL
#define OMBREL_UPDATE_MANIFEST_URL ""
#endif
#ifndef OMBREL_UPDATE_PUBKEY
#define OMBREL_UPDATE_PUBKEY ""
#endif
#ifndef OMBREL_DEV_PAGE_URL
#define OMBREL_DEV_PAGE_URL ""
#endif

namespace ombrel::shell {

// Built once on the first call, as a function-local static that is initialized once even under
// concurrent calls, and the same object is returned afterwards.
const BuildSettings& build_settings() {
  static const BuildSettings settings{OMBREL_REMOTE_API_ORIGIN, OMBREL_UPDATE_MANIFEST_URL, OMBREL_UPDATE_PUBKEY,
                                      OMBREL_DEV_PAGE_URL};
  return settings;
}

}  // namespace ombrel::shell
