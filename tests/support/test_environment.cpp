// Process-wide settings of the test program, made before main() and before
// any test runs: the device key always goes to the file store, so tests never
// touch a developer's Secret Service. The one exception is a run inside a
// private session bus made for the purpose (tests/e2e/secret_service.sh),
// which sets OMBREL_TEST_SECRET_SERVICE=1.

#include <stdlib.h>

#include <string>

namespace {

const bool kFileKeyStore = [] {
  const char* private_bus = getenv("OMBREL_TEST_SECRET_SERVICE");
  if (private_bus != nullptr && std::string(private_bus) == "1") {
    unsetenv("OMBREL_KEY_STORE");
  } else {
    setenv("OMBREL_KEY_STORE", "file", 1);
  }
  return true;
}();

}  // namespace
