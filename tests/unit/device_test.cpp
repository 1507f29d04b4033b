// Device key, certificate request, registration rules, certificate
// description, the file key store and the TLS setting.

#include "ombrel/core/device.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ombrel/core/key_store.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The not-after time of a PEM certificate as Unix time.
std::time_t not_after_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  struct tm t {};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t);
  X509_free(cert);
  return timegm(&t);
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_device_app_data_dir_for_testing((dir_.path() / "app").string());
    fs::create_directories(dir_.path() / "app");
    pki_ = test::make_test_pki((dir_.path() / "pki").string());
  }

  // Registers the device: a key in the store and a certificate for it.
  std::string register_device(long not_before, long not_after, long serial = 7) {
    KeyAndCsr made = generate_key_and_csr("reader@example.org");
    std::string cert = test::issue_client_cert(pki_, made.csr_pem, serial, not_before, not_after);
    store_key(made.key_pem);
    write_file(cert_path(), cert);
    return cert;
  }

  test::TempDir dir_;
  test::TestPki pki_;
};

TEST_F(DeviceTest, CsrSubjectAndSignatureCheckWithOpenssl) {
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  EXPECT_EQ(0u, made.key_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0)) << made.key_pem;
  EXPECT_EQ(0u, made.csr_pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0));
  fs::path csr = dir_.path() / "device.csr";
  fs::path key = dir_.path() / "device.key";
  write_file(csr, made.csr_pem);
  write_file(key, made.key_pem);

  std::string out;
  ASSERT_EQ(0, test::run_program({"openssl", "req", "-in", csr.string(), "-noout", "-verify",
                                  "-subject", "-nameopt", "RFC2253"},
                                 &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("verify OK")) << out;
  // RFC 2253 lists the last attribute first: CN then O in the request.
  EXPECT_NE(std::string::npos, out.find("subject=O=Kestrane Ombrel,CN=reader@example.org\n")) << out;

  ASSERT_EQ(0, test::run_program({"openssl", "req", "-in", csr.string(), "-noout", "-text"}, &out));
  EXPECT_NE(std::string::npos, out.find("ecdsa-with-SHA256")) << out;
  EXPECT_NE(std::string::npos, out.find("prime256v1")) << out;

  // No attributes and so no extensions; exactly two subject entries.
  BIO* bio = BIO_new_mem_buf(made.csr_pem.data(), static_cast<int>(made.csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(0, X509_REQ_get_attr_count(req));
  EXPECT_EQ(2, X509_NAME_entry_count(X509_REQ_get_subject_name(req)));
  EXPECT_EQ(0, X509_REQ_get_version(req));
  X509_REQ_free(req);

  // The request carries the public half of the returned key.
  std::string req_pub, key_pub;
  ASSERT_EQ(0, test::run_program({"openssl", "req", "-in", csr.string(), "-noout", "-pubkey"}, &req_pub));
  ASSERT_EQ(0, test::run_program({"openssl", "ec", "-in", key.string(), "-pubout"}, &key_pub));
  EXPECT_NE(std::string::npos, key_pub.find(req_pub)) << key_pub << req_pub;
}

TEST_F(DeviceTest, EveryCallMakesANewKey) {
  KeyAndCsr a = generate_key_and_csr("a@example.org");
  KeyAndCsr b = generate_key_and_csr("a@example.org");
  EXPECT_NE(a.key_pem, b.key_pem);
}

TEST_F(DeviceTest, UnusableCommonNameIsRefused) {
  EXPECT_THROW(generate_key_and_csr(""), DeviceError);
  EXPECT_THROW(generate_key_and_csr(std::string(65, 'a')), DeviceError);
}

TEST_F(DeviceTest, CommonNameRuleCountsCharacters) {
  std::string u64;
  for (int i = 0; i < 64; ++i) u64 += "\u00e4";  // 64 characters, 128 bytes
  struct Case { std::string name; bool valid; };
  const Case cases[] = {
      {"reader@example.org", true},
      {std::string(64, 'a'), true},
      {u64, true},
      {std::string(65, 'a'), false},
      {u64 + "a", false},
      {"", false},
      {"a@b.org\nX=1", false},
      {"a@b.org\r", false},
      {std::string("a\0b", 3), false},
      {"a\tb@example.org", false},
      {"a\u0085b@example.org", false},  // NEL
      {"a\u2028b@example.org", false},  // LINE SEPARATOR
      {"a\u2029b@example.org", false},  // PARAGRAPH SEPARATOR
      {"a\x7f@example.org", false},
      {"\xff@example.org", false},      // not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, is_valid_common_name(c.name)) << c.name;
  }
  EXPECT_NO_THROW(generate_key_and_csr(u64));
}

TEST_F(DeviceTest, RegistrationRules) {
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  std::string cert = test::issue_client_cert(pki_, made.csr_pem, 7, -60, 86400);
  std::time_t expiry = not_after_of(cert);
  fs::path path = dir_.path() / "client.crt";

  EXPECT_FALSE(is_registered_at(path.string(), expiry - 100)) << "no file";
  write_file(path, cert);
  EXPECT_TRUE(is_registered_at(path.string(), expiry - 1)) << "valid";
  EXPECT_FALSE(is_registered_at(path.string(), expiry)) << "expiring this instant";
  EXPECT_FALSE(is_registered_at(path.string(), expiry + 1)) << "expired";

  write_file(path, "not a certificate\n");
  EXPECT_TRUE(is_registered_at(path.string(), expiry)) << "unparsable file counts";
  fs::remove(path);
  fs::create_directory(path);  // exists, cannot be read as a file
  EXPECT_TRUE(is_registered_at(path.string(), expiry)) << "unreadable file counts";
}

TEST_F(DeviceTest, CertInfoDescribesAlsoAnExpiredCertificate) {
  EXPECT_FALSE(get_cert_info().present);
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  std::string cert = test::issue_client_cert(pki_, made.csr_pem, 1234567890123L, -7200, -3600);
  write_file(cert_path(), cert);
  EXPECT_FALSE(is_registered());
  DeviceCertInfo info = get_cert_info();
  ASSERT_TRUE(info.present);
  EXPECT_EQ("reader@example.org", info.email);
  EXPECT_EQ("1234567890123", info.serial);
  char date[16];
  std::time_t expiry = not_after_of(cert);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&expiry));
  EXPECT_EQ(date, info.cert_expires);

  write_file(cert_path(), "garbage");
  EXPECT_FALSE(get_cert_info().present);
}

TEST_F(DeviceTest, CertInfoWithoutCommonNameHasEmptyEmail) {
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  write_file(cert_path(),
             test::issue_client_cert(pki_, made.csr_pem, 9, -60, 3600, {{"O", "Kestrane Ombrel"}}));
  DeviceCertInfo info = get_cert_info();
  ASSERT_TRUE(info.present);
  EXPECT_EQ("", info.email);
  EXPECT_EQ("9", info.serial);
}

TEST_F(DeviceTest, FileKeyStoreIsPrivateAndReplacedWhole) {
  ASSERT_EQ(KeyStoreKind::kFile, key_store_kind());
  EXPECT_THROW(get_key_pem(), KeyStoreError);
  try {
    get_key_pem();
  } catch (const KeyStoreError& e) {
    EXPECT_STREQ("Client private key not found in Keychain", e.what());
  }
  store_key("first");
  store_key("second");
  EXPECT_EQ("second", get_key_pem());
  struct stat st {};
  ASSERT_EQ(0, stat(key_file_path().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "app")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(1, files) << "no temporary file left";

  store_key("");
  EXPECT_THROW(get_key_pem(), KeyStoreError) << "an empty item counts as missing";
}

TEST_F(DeviceTest, TlsSettingFollowsRegistration) {
  // Not registered: bundle-only.
  EXPECT_FALSE(get_ssl_context().presents_certificate());

  // Registered with its key: the certificate and key are presented.
  std::string cert = register_device(-60, 86400);
  TlsSetting tls = get_ssl_context();
  EXPECT_TRUE(tls.presents_certificate());
  EXPECT_EQ(cert, tls.client_cert_pem);
  EXPECT_EQ(get_key_pem(), tls.client_key_pem);

  // Valid certificate, key missing: registered, yet nothing presented.
  fs::remove(key_file_path());
  EXPECT_TRUE(is_registered());
  EXPECT_FALSE(get_ssl_context().presents_certificate());
}

TEST_F(DeviceTest, ExpiredCertificateIsNotPresented) {
  register_device(-7200, -60);
  EXPECT_FALSE(get_ssl_context().presents_certificate());
}

TEST_F(DeviceTest, BrokenCertificateWithKeyFailsTheCall) {
  register_device(-60, 86400);
  write_file(cert_path(), "not a certificate\n");
  EXPECT_THROW(get_ssl_context(), DeviceError);

  // Without the key the call goes ahead without a certificate.
  fs::remove(key_file_path());
  EXPECT_FALSE(get_ssl_context().presents_certificate());
}

TEST_F(DeviceTest, KeyOfAnotherCertificateFailsTheCall) {
  register_device(-60, 86400);
  store_key(generate_key_and_csr("other@example.org").key_pem);
  EXPECT_THROW(get_ssl_context(), DeviceError);
}

TEST_F(DeviceTest, SecondRegistrationReplacesKeyAndCertificate) {
  std::string first = register_device(-60, 86400, 1);
  std::string second = register_device(-60, 86400, 2);
  EXPECT_NE(first, second);
  TlsSetting tls = get_ssl_context();
  EXPECT_EQ(second, tls.client_cert_pem);
}

TEST_F(DeviceTest, InstalledPairIsPresented) {
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  std::string cert = test::issue_client_cert(pki_, made.csr_pem, 9, -60, 86400);
  install_device_pair(made.key_pem, cert, "reader@example.org");
  TlsSetting tls = get_ssl_context();
  EXPECT_EQ(cert, tls.client_cert_pem);
  EXPECT_EQ(made.key_pem, tls.client_key_pem);
  EXPECT_FALSE(fs::exists(cert_path() + ".pending"));
  EXPECT_EQ("9", get_cert_info().serial);
}

TEST_F(DeviceTest, FaultyIssuedCertificateStoresNothing) {
  std::string old_cert = register_device(-60, 86400);
  std::string old_key = get_key_pem();
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  KeyAndCsr other = generate_key_and_csr("reader@example.org");
  struct Case { const char* what; std::string cert; };
  const Case cases[] = {
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"another key", test::issue_client_cert(pki_, other.csr_pem, 10, -60, 86400)},
      {"another address", test::issue_client_cert(pki_, made.csr_pem, 11, -60, 86400,
                                                  {{"CN", "someone@example.org"}})},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(install_device_pair(made.key_pem, c.cert, "reader@example.org"), DeviceError)
        << c.what;
    EXPECT_EQ(old_cert, test::read_file(cert_path())) << c.what;
    EXPECT_EQ(old_key, get_key_pem()) << c.what;
  }
}

TEST_F(DeviceTest, FailingKeyStoreKeepsTheEarlierPair) {
  std::string old_cert = register_device(-60, 86400);
  std::string old_key = get_key_pem();
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  std::string cert = test::issue_client_cert(pki_, made.csr_pem, 12, -60, 86400);
  set_key_store_writes_fail_for_testing(true);
  EXPECT_THROW(install_device_pair(made.key_pem, cert, "reader@example.org"), KeyStoreError);
  set_key_store_writes_fail_for_testing(false);
  EXPECT_EQ(old_cert, test::read_file(cert_path()));
  EXPECT_EQ(old_key, get_key_pem());
  EXPECT_FALSE(fs::exists(cert_path() + ".pending"));
}

TEST_F(DeviceTest, FailedRenameRemovesTheNewKeyWhenThereWasNone) {
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  std::string cert = test::issue_client_cert(pki_, made.csr_pem, 13, -60, 86400);
  fs::create_directories(fs::path(cert_path()) / "in-the-way");  // client.crt cannot be replaced
  EXPECT_THROW(install_device_pair(made.key_pem, cert, "reader@example.org"), DeviceError);
  EXPECT_FALSE(fs::exists(key_file_path())) << "no key without its certificate";
  EXPECT_FALSE(fs::exists(cert_path() + ".pending"));
}

// A process killed between storing the key and renaming the certificate
// leaves the pending file beside the new key: the next use finishes the
// installation. Killed before the key was stored, the pending file is
// dropped and the earlier pair stands.
TEST_F(DeviceTest, CutShortInstallationIsSetRight) {
  std::string old_cert = register_device(-60, 86400, 20);
  std::string old_key = get_key_pem();
  KeyAndCsr made = generate_key_and_csr("reader@example.org");
  std::string cert = test::issue_client_cert(pki_, made.csr_pem, 21, -60, 86400);

  write_file(cert_path() + ".pending", cert);  // killed before the key
  EXPECT_EQ("20", get_cert_info().serial);
  EXPECT_FALSE(fs::exists(cert_path() + ".pending"));
  EXPECT_EQ(old_cert, get_ssl_context().client_cert_pem);

  write_file(cert_path() + ".pending", cert);  // killed after the key
  store_key(made.key_pem);
  TlsSetting tls = get_ssl_context();
  EXPECT_EQ(cert, tls.client_cert_pem);
  EXPECT_EQ(made.key_pem, tls.client_key_pem);
  EXPECT_FALSE(fs::exists(cert_path() + ".pending"));
  EXPECT_NE(old_key, get_key_pem());
}

}  // namespace
}  // namespace ombrel
