// The Secret Service key store. Runs only inside the private session buses
// of tests/e2e/secret_service.sh (with
// gnome-keyring); skipped elsewhere, where the file store is forced.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ombrel/core/device.h"
#include "ombrel/core/key_store.h"
#include "tests/support/temp_dir.h"

namespace ombrel {
namespace {

TEST(SecretServiceKeyStoreTest, StoresReplacesAndReadsTheKey) {
  if (key_store_kind() != KeyStoreKind::kSecretService) {
    GTEST_SKIP() << "no Secret Service on this session bus";
  }
  test::TempDir dir;
  set_device_app_data_dir_for_testing(dir.str());
  KeyAndCsr first = generate_key_and_csr("a@example.org");
  KeyAndCsr second = generate_key_and_csr("a@example.org");
  // The private keyring starts empty.
  try {
    get_key_pem();
    FAIL() << "a key before any was stored";
  } catch (const KeyStoreError& e) {
    EXPECT_STREQ("Client private key not found in Keychain", e.what());
  }
  store_key(first.key_pem);
  EXPECT_EQ(first.key_pem, get_key_pem());
  store_key(second.key_pem);
  EXPECT_EQ(second.key_pem, get_key_pem());
  EXPECT_FALSE(std::filesystem::exists(key_file_path())) << "no key file beside the store";

  // Readers on several threads at once, as during an import.
  std::vector<std::thread> readers;
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&seen, i] { seen[i] = get_key_pem(); });
  }
  for (auto& t : readers) t.join();
  for (const std::string& s : seen) EXPECT_EQ(second.key_pem, s);
}

// A Secret Service that cannot store the key (a keyring without a login
// collection): the key goes to the 0600 key file instead, is read back from
// there and replaced there.
TEST(SecretServiceFallbackTest, TheKeyFileTakesTheKeyTheServiceCannotStore) {
  if (std::getenv("OMBREL_TEST_SECRET_SERVICE_FALLBACK") == nullptr ||
      key_store_kind() != KeyStoreKind::kSecretService) {
    GTEST_SKIP() << "no Secret Service without a collection on this session bus";
  }
  test::TempDir dir;
  set_device_app_data_dir_for_testing(dir.str());
  KeyAndCsr first = generate_key_and_csr("a@example.org");
  KeyAndCsr second = generate_key_and_csr("a@example.org");
  store_key(first.key_pem);
  ASSERT_TRUE(std::filesystem::exists(key_file_path()));
  struct stat st {};
  ASSERT_EQ(0, stat(key_file_path().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(first.key_pem, get_key_pem());
  store_key(second.key_pem);
  EXPECT_EQ(second.key_pem, get_key_pem());
}

}  // namespace
}  // namespace ombrel
