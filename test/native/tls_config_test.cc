#include "core/tls/tls_config.h"
#include "core/tls/pem_source.h"

#include <gtest/gtest.h>
#include <nng/protocol/pair1/pair.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pairlink {
namespace {

namespace fs = std::filesystem;

// Certificates made by openssl for this run (test/fixtures/make-certs.sh).
class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "pairlink-tls-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new fs::path(pattern);
    const std::string command = std::string("sh ") + PAIRLINK_MAKE_CERTS + " " + pattern;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string path(const char* name) { return (*dir_ / name).string(); }
  static std::string read(const char* name) {
    std::ifstream file(path(name));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static fs::path* dir_;
};

fs::path* TlsConfigTest::dir_ = nullptr;

TlsOptions serverOptions(std::string cert, std::string key) {
  TlsOptions options;
  options.cert = std::move(cert);
  options.key.emplace(std::move(key));
  return options;
}

TEST_F(TlsConfigTest, PemTextIsTakenAsItIsAndAPathIsRead) {
  const std::string pem = read("ca.pem");
  EXPECT_TRUE(holdsPemText(pem));
  EXPECT_FALSE(holdsPemText(path("ca.pem")));

  auto inline_text = loadPem(pem, "tls.ca");
  ASSERT_TRUE(inline_text.has_value());
  EXPECT_EQ(inline_text->view(), pem);
  auto from_file = loadPem(path("ca.pem"), "tls.ca");
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->view(), pem);
}

TEST_F(TlsConfigTest, UnreadableSourcesFailWithNngCodes) {
  const std::string fifo = path("fifo.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = path("missing.pem");
  struct Case {
    std::string source;
    std::uint32_t code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {missing, NNG_ENOENT, "tls.ca: cannot read " + missing},
      {path("ca.pem/inner"), NNG_ENOENT, "tls.ca: cannot read " + path("ca.pem/inner")},
      {dir_->string(), NNG_EINVAL, "tls.ca: " + dir_->string() + " is not a regular file"},
      // A FIFO with no writer would block a plain open forever.
      {fifo, NNG_EINVAL, "tls.ca: " + fifo + " is not a regular file"},
      {std::string("-----BEGIN CERTIFICATE-----\0", 28), NNG_ECRYPTO,
       "tls.ca: PEM text holds a NUL byte"},
  };
  for (const Case& c : cases) {
    auto loaded = loadPem(c.source, "tls.ca");
    ASSERT_FALSE(loaded.has_value()) << c.source;
    EXPECT_EQ(loaded.error().code, c.code) << c.source;
    EXPECT_EQ(loaded.error().detail, c.detail);
  }

  // A key pasted without its PEM header is taken for a path, and never quoted.
  auto key = loadPem("MHcCAQEEIBxsecretbase64", "tls.key", PemQuoting::Secret);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().code, NNG_ENOENT);
  EXPECT_EQ(key.error().detail, "tls.key: cannot read the file it names");
}

TEST_F(TlsConfigTest, PrivateKeyBlocksAreFoundWholeOrInPart) {
  const std::string key = read("server.key");
  const std::string cert = read("server.pem");
  struct Case {
    const char* name;
    std::string text;
    bool holdsKey;
  };
  const std::vector<Case> cases = {
      {"a key", key, true},
      {"certificate then key (pairlink-peer --cert)", read("server-both.pem"), true},
      {"a key without its first line", key.substr(key.find('\n') + 1), true},
      {"an encrypted key", read("server-encrypted.key"), true},
      {"an RSA key's labels",
       "-----BEGIN RSA PRIVATE KEY-----\nAA==\n-----END RSA PRIVATE KEY-----\n", true},
      {"a certificate", cert, false},
      {"a CA bundle", read("ca.pem") + cert, false},
      {"a path", path("server.key"), false},
      {"a public key", "-----BEGIN PUBLIC KEY-----\nAA==\n-----END PUBLIC KEY-----\n", false},
      {"an unfinished label", "-----BEGIN PRIVATE KEY", false},
  };
  for (const Case& c : cases) EXPECT_EQ(holdsPrivateKey(c.text), c.holdsKey) << c.name;
}

TEST_F(TlsConfigTest, OnlyShortSingleLinePathsAreQuoted) {
  struct Case {
    std::string source;
    std::string detail;
  };
  const std::string longest(kMaxQuotedPathBytes, 'p');
  const std::vector<Case> cases = {
      {"missing.pem", "tls.cert: cannot read missing.pem"},
      {longest, "tls.cert: cannot read " + longest},
      {longest + "p", "tls.cert: cannot read the file it names"},
      // Base64 lines of a certificate or key that lost its BEGIN line.
      {"MIIBszCCAVmgAwIBAgIU\nAbCd==\n", "tls.cert: cannot read the file it names"},
      {"tab\tseparated", "tls.cert: cannot read the file it names"},
  };
  for (const Case& c : cases) {
    auto loaded = loadPem(c.source, "tls.cert");
    ASSERT_FALSE(loaded.has_value()) << c.source.substr(0, 40);
    EXPECT_EQ(loaded.error().detail, c.detail);
  }
}

TEST_F(TlsConfigTest, BadCertificatesAndKeysAreRefusedBeforeAnyHandshake) {
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    TlsOptions options;
    TlsRole role;
    std::uint32_t code;
    std::string detail;
  };
  TlsOptions certOnly;
  certOnly.cert = path("client.pem");
  TlsOptions badCa;
  badCa.ca = garbage;
  TlsOptions caMissing;
  caMissing.ca = path("missing-ca.pem");

  std::vector<Case> cases;
  cases.push_back({"no certificate", TlsOptions{}, TlsRole::Listener, NNG_EINVAL,
                   "listening over TLS needs tls.cert and tls.key"});
  cases.push_back({"certificate alone", std::move(certOnly), TlsRole::Dialer, NNG_EINVAL,
                   "tls.cert and tls.key must be given together"});
  cases.push_back({"unparsable CA", std::move(badCa), TlsRole::Dialer, NNG_ECRYPTO,
                   "tls.ca does not hold PEM certificates"});
  cases.push_back({"missing CA file", std::move(caMissing), TlsRole::Dialer, NNG_ENOENT,
                   "tls.ca: cannot read " + path("missing-ca.pem")});
  cases.push_back({"unparsable certificate", serverOptions(garbage, path("server.key")),
                   TlsRole::Listener, NNG_ECRYPTO, "tls.cert does not hold PEM certificates"});
  cases.push_back({"certificate as key", serverOptions(path("server.pem"), path("server.pem")),
                   TlsRole::Listener, NNG_ECRYPTO, "tls.key does not hold a PEM private key"});
  cases.push_back({"key of another certificate",
                   serverOptions(path("server.pem"), path("client.key")), TlsRole::Listener,
                   NNG_ECRYPTO, "tls.key does not match the first certificate of tls.cert"});
  cases.push_back({"encrypted key", serverOptions(path("server.pem"), path("server-encrypted.key")),
                   TlsRole::Listener, NNG_ECRYPTO, "tls.key is encrypted; give it unencrypted"});
  for (const Case& c : cases) {
    auto config = TlsConfig::make(c.options, c.role, "localhost");
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().code, c.code) << c.name;
    EXPECT_EQ(config.error().detail, c.detail) << c.name;
  }
}

TEST_F(TlsConfigTest, OnlyTlsSchemesAreTls) {
  for (const char* url : {"wss://h:1/p", "WSS://h:1/p", "wss4://h:1/p", "wss6://h:1/p",
                          "tls+tcp://h:1", "tls+tcp4://h:1", "tls+tcp6://[::1]:1"}) {
    EXPECT_TRUE(isTlsUrl(url)) << url;
  }
  for (const char* url : {"ws://h:1/p", "tcp://h:1", "ipc:///tmp/x", "inproc://x", "wss", ""}) {
    EXPECT_FALSE(isTlsUrl(url)) << url;
  }
}

// One message over each TLS transport proves the configurations reach the
// dialer and the listener; the refusals are covered by the JavaScript suite.
TEST_F(TlsConfigTest, ConfiguredDialerAndListenerTalkOverBothTransports) {
  for (const std::string scheme : {"tls+tcp://127.0.0.1:0", "wss://127.0.0.1:0/tls"}) {
    nng_socket server;
    nng_socket client;
    ASSERT_EQ(nng_pair1_open(&server), 0);
    ASSERT_EQ(nng_pair1_open(&client), 0);
    nng_listener listener;
    ASSERT_EQ(nng_listener_create(&listener, server, scheme.c_str()), 0);
    auto applied =
        applyTls(listener, serverOptions(read("server.pem"), path("server.key")), scheme);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    ASSERT_EQ(nng_listener_start(listener, 0), 0) << scheme;
    int port = 0;
    ASSERT_EQ(nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port), 0);

    std::string url = scheme;
    url.replace(url.find(":0") + 1, 1, std::to_string(port));
    nng_dialer dialer;
    ASSERT_EQ(nng_dialer_create(&dialer, client, url.c_str()), 0);
    TlsOptions trusting;
    trusting.ca = path("ca.pem");
    applied = applyTls(dialer, trusting, url);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    ASSERT_EQ(nng_dialer_start(dialer, 0), 0) << url;

    char body[] = "over tls";
    ASSERT_EQ(nng_send(client, body, sizeof(body), 0), 0);
    char* got = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(nng_recv(server, &got, &size, NNG_FLAG_ALLOC), 0);
    EXPECT_EQ(std::string(got, size), std::string(body, sizeof(body)));
    nng_free(got, size);
    nng_close(client);
    nng_close(server);
  }
}

}  // namespace
}  // namespace pairlink
