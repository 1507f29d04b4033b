// Process-wide settings of the test program, made before main() and before
// any test runs: the device key always goes to the file store, so tests never
// touch a developer's Secret Service.

#include <stdlib.h>

namespace {

const bool kFileKeyStore = [] {
  setenv("OMBREL_KEY_STORE", "file", 1);
  return true;
}();

}  // namespace
