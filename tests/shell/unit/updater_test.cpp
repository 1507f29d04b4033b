/*
 * Tests for the updater: semantic version order, picking one platform's entry from a manifest, and
 * checking minisign signatures made with keys from the test signer. They also cover the update
 * check and the package download against a loopback HTTP server, installing a tar.gz over an
 * install root, and the dialog texts. UpdateServer answers requests on its own thread from a
 * path-to-body map that put fills under a mutex. InstallTest builds a fresh install tree for each
 * test and packs trees by running the system tar command.
 */
#include "shell/src/updater.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ombrel/core/json_text.h"
#include "tests/shell/support/minisign_signer.h"

namespace ombrel::shell {
namespace {
namespace fs = std::filesystem;
using testing_key = ombrel::shell::testing::MinisignKey;
using ombrel::shell::testing::make_minisign_key;
using ombrel::shell::testing::public_key_b64;
using ombrel::shell::testing::sign_b64;

// Parts compare as numbers (1.10 is above 1.9), and a leading v is ignored. A prerelease ranks
// below its release. Numeric prerelease identifiers compare as numbers and rank below alphanumeric
// ones, and a shorter prerelease list ranks lower. Build metadata after + is ignored.
TEST(CompareVersionsTest, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},     {"1.0.1", "1.0.0", 1},        {"1.0.0", "1.0.1", -1},
      {"1.10.0", "1.9.9", 1},    {"2.0.0", "10.0.0", -1},      {"v1.2.0", "1.2.0", 0},
      {"1.0.0-beta", "1.0.0", -1}, {"1.0.0", "1.0.0-rc.1", 1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.7", "1.0.0", 0},
  };
  for (const Case& c : cases) {
    std::optional<int> got = compare_versions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " vs " << c.b;
    EXPECT_EQ(c.want, *got) << c.a << " vs " << c.b;
  }
  // Anything but three numeric parts, as well as empty parts, an empty prerelease or a negative
  // number, yields nullopt and no order.
  for (const char* bad : {"", "1.0", "1.0.0.0", "a.b.c", "1..0", "1.0.0-", "1.0.-1", "-1.0.0"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
  }
}

// url and signature come only from the entry under the given platform key; version and notes come
// from the top level.
TEST(ParseManifestTest, PicksThePlatformEntry) {
  UpdateManifest m;
  std::string error;
  ASSERT_TRUE(parse_manifest(
      R"({"version": "1.2.0", "notes": "Fixes", "pub_date": "2026-01-01T00:00:00Z",
          "platforms": {"darwin-aarch64": {"url": "https://x/mac", "signature": "s1"},
                        "linux-x86_64": {"url": "https://x/linux", "signature": "s2"}}})",
      "linux-x86_64", &m, &error))
      << error;
  EXPECT_EQ("1.2.0", m.version);
  EXPECT_EQ("Fixes", m.notes);
  EXPECT_EQ("https://x/linux", m.url);
  EXPECT_EQ("s2", m.signature);
}

// In order, the cases are: not JSON, not an object, no version, a version that is not a string, no
// entry for the platform, an entry without a signature, and an entry that is not an object. Each
// must fail with a non-empty error.
TEST(ParseManifestTest, RefusesIncompleteManifests) {
  const char* cases[] = {
      "not json",
      "[]",
      R"({"platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
      R"({"version": 2, "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
      R"({"version": "1.2.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})",
      R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
      R"({"version": "1.2.0", "platforms": {"linux-x86_64": "u"}})",
  };
  for (const char* text : cases) {
    UpdateManifest m;
    std::string error;
    EXPECT_FALSE(parse_manifest(text, "linux-x86_64", &m, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// The third argument of sign_b64 picks between the two signature kinds, and both must verify
// against the same key.
TEST(VerifyMinisignTest, AcceptsGoodSignaturesOfBothKinds) {
  testing_key key = make_minisign_key();
  std::string data = "package bytes\n";
  std::string error;
  EXPECT_TRUE(verify_minisign(public_key_b64(key), sign_b64(key, data, true), data, &error)) << error;
  EXPECT_TRUE(verify_minisign(public_key_b64(key), sign_b64(key, data, false), data, &error)) << error;
}

TEST(VerifyMinisignTest, RefusesTamperingAndOtherKeys) {
  testing_key key = make_minisign_key(), other = make_minisign_key();
  std::string data = "package bytes\n";
  std::string good = sign_b64(key, data);
  std::string sig_file;
  // The same signature with its trusted comment changed.
  {
    std::string decoded;
    std::vector<unsigned char> buf(good.size());
    size_t len = 0;
    // The signature is decoded from base64, edited, and encoded again, so it differs from the good
    // one only in its trusted comment.
    ASSERT_EQ(0, sodium_base642bin(buf.data(), buf.size(), good.data(), good.size(), nullptr, &len, nullptr,
                                   sodium_base64_VARIANT_ORIGINAL));
    decoded.assign(reinterpret_cast<char*>(buf.data()), len);
    // The test signer writes timestamp:0. Swapping the digit keeps the length at 11 characters, so
    // only the trusted comment check can catch the change.
    size_t at = decoded.find("timestamp:0");
    ASSERT_NE(std::string::npos, at);
    decoded.replace(at, 11, "timestamp:9");
    sig_file = ombrel::shell::testing::base64(decoded);
  }
  struct Case {
    const char* name;
    std::string key, sig, data, error;
  };
  // Each rejection has its own error text, so every case checks which check refused the input, not
  // just that verification failed.
  const Case cases[] = {
      {"changed data", public_key_b64(key), good, data + "x", "signature verification failed"},
      {"other key", public_key_b64(other), good, data, "the signature was made with another key"},
      {"changed trusted comment", public_key_b64(key), sig_file, data, "trusted comment verification failed"},
      {"no signature", public_key_b64(key), "", data, "the signature is not a minisign signature"},
      {"garbage signature", public_key_b64(key), "!!!", data, "the signature is not a minisign signature"},
      {"no key", "", good, data, "the public key is not a minisign key"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(verify_minisign(c.key, c.sig, c.data, &error)) << c.name;
    EXPECT_EQ(c.error, error) << c.name;
  }
}

// A loopback update server with files set per test.
class UpdateServer {
 public:
  UpdateServer() {
    // Every GET looks up the exact request path in files_. Unknown paths get 404, which the
    // failed-check test relies on.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding first fixes the port before the serving thread starts, so url() is usable right
    // after construction.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UpdateServer() {
    // stop makes listen_after_bind return, so the join does not wait forever.
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = body;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  int port_ = 0;
  std::thread thread_;
};

// Builds a manifest with a single linux-x86_64 entry and serialises it with json_text.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  Json m = {{"version", version},
            {"notes", "Better search"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return json_text(m);
}

// Only versions strictly newer than 1.0.0 are offered. An equal version, an older one, and a
// prerelease of the current version are refused quietly, leaving error empty.
TEST(UpdateCheckTest, OffersOnlyNewerVersions) {
  UpdateServer server;
  OutsideUpdateFetch fetch;
  struct Case {
    const char* version;
    bool offered;
  };
  for (const Case& c : {Case{"1.2.0", true}, Case{"1.0.0", false}, Case{"0.9.9", false}, Case{"1.0.0-rc.1", false}}) {
    server.put("/latest.json", manifest(c.version, server.url("/pkg.tar.gz"), "sig"));
    std::string error;
    std::optional<UpdateOffer> offer = check_for_update(&fetch, server.url("/latest.json"), "1.0.0", "linux-x86_64",
                                                        &error);
    EXPECT_EQ(c.offered, offer.has_value()) << c.version;
    EXPECT_EQ("", error) << c.version;
    if (offer) EXPECT_EQ(c.version, offer->manifest.version);
  }
}

// The check fails with a message for a 404 reply, for a version that does not parse, and for plain
// http to a host other than loopback.
TEST(UpdateCheckTest, FailedChecksOfferNothing) {
  UpdateServer server;
  OutsideUpdateFetch fetch;
  std::string error;
  EXPECT_FALSE(check_for_update(&fetch, server.url("/latest.json"), "1.0.0", "linux-x86_64", &error));
  EXPECT_EQ("HTTP status 404", error);
  server.put("/latest.json", "{\"version\": \"banana\", \"platforms\": {\"linux-x86_64\": {\"url\": \"u\", "
                             "\"signature\": \"s\"}}}");
  EXPECT_FALSE(check_for_update(&fetch, server.url("/latest.json"), "1.0.0", "linux-x86_64", &error));
  EXPECT_EQ("manifest version is not a version: banana", error);
  // Plain http leaves this machine only through https.
  EXPECT_FALSE(check_for_update(&fetch, "http://updates.example/latest.json", "1.0.0", "linux-x86_64", &error));
  EXPECT_FALSE(error.empty());
}

// The download verifies the fetched bytes against the signature with the given public key and
// checks again that the version is newer than the current one. On failure got is emptied, even
// though it held the good package just before.
TEST(UpdateDownloadTest, ChecksTheSignatureAndTheVersionAgain) {
  UpdateServer server;
  OutsideUpdateFetch fetch;
  testing_key key = make_minisign_key(), other = make_minisign_key();
  const std::string package = "gzip bytes of the package";
  server.put("/pkg.tar.gz", package);

  UpdateOffer offer;
  offer.manifest.version = "1.2.0";
  offer.manifest.url = server.url("/pkg.tar.gz");
  offer.manifest.signature = sign_b64(key, package);
  std::string got, error;
  ASSERT_TRUE(download_verified_package(&fetch, offer, "1.0.0", public_key_b64(key), &got, &error)) << error;
  EXPECT_EQ(package, got);

  UpdateOffer forged = offer;
  forged.manifest.signature = sign_b64(other, package);
  EXPECT_FALSE(download_verified_package(&fetch, forged, "1.0.0", public_key_b64(key), &got, &error));
  EXPECT_EQ("the signature was made with another key", error);
  EXPECT_EQ("", got);

  UpdateOffer tampered = offer;
  tampered.manifest.signature = sign_b64(key, package + "!");
  EXPECT_FALSE(download_verified_package(&fetch, tampered, "1.0.0", public_key_b64(key), &got, &error));
  EXPECT_EQ("signature verification failed", error);

  UpdateOffer older = offer;
  older.manifest.version = "0.9.0";
  EXPECT_FALSE(download_verified_package(&fetch, older, "1.0.0", public_key_b64(key), &got, &error));
  EXPECT_EQ("version 0.9.0 is not newer than 1.0.0", error);
}

// ---- install ----

class InstallTest : public ::testing::Test {
 protected:
  // Each test starts with an install root that holds an old program, an old backend and an old
  // static page, so a test can see which old files survive.
  void SetUp() override {
    char tmpl[] = "/tmp/ombrel-update-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ / "app";
    write(root_ / "bin" / "ombrel_search", "old program");
    write(root_ / "share" / "ombrel_search" / "binaries" / "ombrel-backend", "old backend");
    write(root_ / "share" / "ombrel_search" / "static" / "index.html", "old page");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A tar.gz of the folder `tree`.
  std::string pack(const fs::path& tree) {
    fs::path out = dir_ / "pkg.tar.gz";
    // -C with . stores members relative to the tree, as ./bin/...; the archive bytes are returned,
    // and the file stays in dir_ until TearDown.
    std::string cmd = "tar -czf '" + out.string() + "' -C '" + tree.string() + "' .";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return read(out);
  }

  fs::path dir_, root_;
};

// The program's resource folder is replaced as a whole rather than merged, so the old static page
// disappears. Other folders under share are written as well.
TEST_F(InstallTest, ReplacesProgramAndResources) {
  fs::path tree = dir_ / "tree";
  write(tree / "bin" / "ombrel_search", "new program");
  write(tree / "share" / "ombrel_search" / "binaries" / "ombrel-backend", "new backend");
  write(tree / "share" / "ombrel_search" / "config.env", "# new\n");
  write(tree / "share" / "applications" / "com.ombrelsearch.app.desktop", "[Desktop Entry]\n");
  std::string error;
  ASSERT_TRUE(install_package(pack(tree), root_.string(), &error)) << error;
  EXPECT_EQ("new program", read(root_ / "bin" / "ombrel_search"));
  EXPECT_EQ("new backend", read(root_ / "share" / "ombrel_search" / "binaries" / "ombrel-backend"));
  EXPECT_EQ("# new\n", read(root_ / "share" / "ombrel_search" / "config.env"));
  EXPECT_FALSE(fs::exists(root_ / "share" / "ombrel_search" / "static" / "index.html"));
  EXPECT_TRUE(fs::exists(root_ / "share" / "applications" / "com.ombrelsearch.app.desktop"));
  // No staging folder is left behind.
  for (const auto& e : fs::directory_iterator(root_)) {
    // rfind with position 0 is a prefix test: it returns npos unless the name starts with the
    // staging prefix.
    EXPECT_NE(0u, e.path().filename().string().rfind(".ombrel-update", 0)) << e.path();
  }
}

// A package without the backend is refused with an error saying what it does not hold. Bytes that
// are not gzip fail to unpack. In both cases all three old files keep their contents.
TEST_F(InstallTest, IncompleteOrDamagedPackagesChangeNothing) {
  fs::path tree = dir_ / "tree";
  write(tree / "bin" / "ombrel_search", "new program");  // no backend
  std::string error;
  EXPECT_FALSE(install_package(pack(tree), root_.string(), &error));
  EXPECT_NE(std::string::npos, error.find("does not hold")) << error;
  EXPECT_FALSE(install_package("not a gzip stream", root_.string(), &error));
  EXPECT_EQ("the package could not be unpacked", error);
  EXPECT_EQ("old program", read(root_ / "bin" / "ombrel_search"));
  EXPECT_EQ("old backend", read(root_ / "share" / "ombrel_search" / "binaries" / "ombrel-backend"));
  EXPECT_EQ("old page", read(root_ / "share" / "ombrel_search" / "static" / "index.html"));
}

TEST_F(InstallTest, MembersClimbingOutAreNotWrittenOutside) {
  fs::path tree = dir_ / "tree";
  write(tree / "bin" / "ombrel_search", "new program");
  write(tree / "share" / "ombrel_search" / "binaries" / "ombrel-backend", "new backend");
  fs::path archive = dir_ / "evil.tar.gz";
  write(dir_ / "outside-src" / "escaped", "x");
  // A member named ../../../escaped (kept by -P) beside the good tree; unpacked
  // in the staging folder it would land in dir_.
  std::string cmd = "cd '" + tree.string() + "' && tar -czPf '" + archive.string() + "' . -C '" +
                    (dir_ / "outside-src").string() + "' --transform='s,^escaped,../../../escaped,' escaped";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::string error;
  // The whole package is refused, not only the bad member, so neither the root nor dir_ gains the
  // file and the old program remains.
  EXPECT_FALSE(install_package(read(archive), root_.string(), &error));
  EXPECT_EQ("the package could not be unpacked", error);
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_EQ("old program", read(root_ / "bin" / "ombrel_search"));
}

// The title ends with a space, and the text separates its two sentences and the release notes with
// blank lines.
TEST(UpdateTextsTest, DialogTexts) {
  EXPECT_EQ("A new version of Kestrane Ombrel is available! ", update_offer_title("Kestrane Ombrel"));
  EXPECT_EQ(
      "Kestrane Ombrel 1.2.0 is now available -- you have 1.0.0.\n\nWould you like to install it now?\n\n"
      "Release Notes:\nBetter search",
      update_offer_text("Kestrane Ombrel", "1.2.0", "1.0.0", "Better search"));
}

}  // namespace
}  // namespace ombrel::shell
