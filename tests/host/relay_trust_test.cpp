#include "lib/tls_trust.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

namespace orvanta {
namespace {

// A fresh self-signed certificate as PEM (only the certificate: the key is dropped).
std::string self_signed_pem(const char *name) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                                &EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char *data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using cert_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string pem_of(X509 *cert) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char *data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

// A certificate with its key: an authority's own (no issuer), or one it issued.
struct certified {
  key_ptr key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  cert_ptr cert{X509_new(), &X509_free};

  certified(const char *name, const certified *issuer) {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer ? 2 : 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    if (!issuer) {
      X509_EXTENSION *ca =
          X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(cert.get(), ca, -1);
      X509_EXTENSION_free(ca);
    }
    const certified &signer = issuer ? *issuer : *this;
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer.cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), signer.key.get(), EVP_sha256());
  }
};

// Whether `leaf` verifies against `store` as a TLS handle's chain would.
bool verifies(const trust_store &store, X509 *leaf) {
  const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                            &X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  return X509_verify_cert(ctx.get()) == 1;
}

int certificates_in(const trust_store &store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
}

TEST(RelayTrustTest, RefusesTextWithoutAWholeCertificate) {
  const std::string good = self_signed_pem("good");
  for (const std::string &pem :
       {std::string(), std::string("not a certificate"),
        good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto store = trust_store::from_pem(pem);
    ASSERT_FALSE(store) << pem;
    EXPECT_EQ(store.message(), "no readable certificate");
  }
  auto store = trust_store::from_pem(good + self_signed_pem("second"));
  ASSERT_TRUE(store) << store.message();
  EXPECT_EQ(certificates_in(*store), 2);
}

TEST(RelayTrustTest, EveryHandleSharesTheOneParsedSet) {
  preload_trust();
  const auto first = trust_for_host("api.deepseek.com");
  const auto second = trust_for_host("openspeech.bytedance.com");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_GT(certificates_in(*first), 100);
}

TEST(RelayTrustTest, TestCertificateIsTrustedOnlyForItsHostsBesidesTheBuiltInSet) {
  const auto built_in = trust_for_host("relay.test");
  ASSERT_TRUE(trust_test_certificate(self_signed_pem("relay.test"), {"Relay.Test", "localhost"}));
  const auto test = trust_for_host("RELAY.test");
  EXPECT_NE(test.get(), built_in.get());
  EXPECT_EQ(trust_for_host("localhost").get(), test.get());
  EXPECT_EQ(certificates_in(*test), certificates_in(*built_in) + 1);
  EXPECT_EQ(trust_for_host("127.0.0.1").get(), built_in.get());
  EXPECT_FALSE(trust_test_certificate("damaged", {"other.test"}));
  EXPECT_EQ(trust_for_host("other.test").get(), built_in.get());
}

class SystemTrustTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = std::filesystem::temp_directory_path() /
               ("orvanta-trust-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directories(m_folder);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  std::string file_with(const std::string &name, const std::string &text) {
    const auto path = m_folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path m_folder;
};

TEST_F(SystemTrustTest, TheSystemsAuthoritiesAreTheSetAndOnlyThem) {
  // A throw-away authority, as a company's TLS proxy has one, and another nobody added.
  const certified added("University TLS proxy CA", nullptr);
  const certified other("Someone else's CA", nullptr);
  const std::string text = pem_of(added.cert.get()) + self_signed_pem("second");
  const std::string file = file_with("ca-certificates.crt", text);
  const trust_set set = load_trust_set(file);
  EXPECT_EQ(set.source, file);
  EXPECT_EQ(set.pem, text);
  // What the system dropped is not trusted, though the build's set holds it.
  EXPECT_EQ(certificates_in(*set.store), 2);
  EXPECT_TRUE(verifies(*set.store, certified("lectures.example", &added).cert.get()));
  EXPECT_FALSE(verifies(*set.store, certified("lectures.example", &other).cert.get()));
  // Reached through a link as OpenSSL reaches it.
  const std::string link = (m_folder / "cert.pem").string();
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(load_trust_set(link).pem, text);
}

TEST_F(SystemTrustTest, WhereTheSystemHasNoneTheBuiltInSetServes) {
  const std::string good = self_signed_pem("good");
  const struct {
    const char *name;
    std::string file;
  } cases[] = {
      {"missing", (m_folder / "none.crt").string()},
      {"empty", file_with("empty.crt", "")},
      {"not a certificate", file_with("text.crt", "not a certificate\n")},
      {"damaged",
       file_with("damaged.crt",
                 good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")},
      {"a folder", m_folder.string()},
      // Neither waited on nor read: a FIFO nobody writes to, a file past the bound.
      {"a FIFO", (m_folder / "pipe.crt").string()},
      {"past the bound", file_with("huge.crt", good)},
  };
  ASSERT_EQ(::mkfifo(cases[5].file.c_str(), 0600), 0);
  std::filesystem::resize_file(cases[6].file, trust_file_most + 1);
  for (const auto &c : cases) {
    const trust_set set = load_trust_set(c.file);
    EXPECT_EQ(set.source, "") << c.name;
    EXPECT_GT(certificates_in(*set.store), 100) << c.name;
    EXPECT_TRUE(set.pem.starts_with("-----BEGIN CERTIFICATE-----")) << c.name;
  }
}

TEST(SystemTrustFileTest, IsTheFileSslCertFileNamesElseDebiansBundle) {
  const char *before = std::getenv("SSL_CERT_FILE");
  const std::string kept = before ? before : "";
  for (const auto &[value, expected] : std::initializer_list<std::pair<const char *, std::string>>{
           {"/tmp/company-roots.pem", "/tmp/company-roots.pem"},
           {"", "/etc/ssl/certs/ca-certificates.crt"},
           {nullptr, "/etc/ssl/certs/ca-certificates.crt"}}) {
    if (value)
      ::setenv("SSL_CERT_FILE", value, 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(system_trust_file(), expected) << (value ? value : "(unset)");
  }
  if (before)
    ::setenv("SSL_CERT_FILE", kept.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

// OpenSSL opens the file as it starts and would wait on a FIFO for ever: only a name that is no
// regular file is dropped; anything else is left for OpenSSL to read or skip as it does.
TEST(OpenSslConfigTest, DropsANameThatIsNoRegularFileWithoutWaitingOnIt) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvanta-openssl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "openssl.cnf") << "openssl_conf = ok\n";
  const char *before = std::getenv("OPENSSL_CONF");
  const std::string kept = before ? before : "";
  struct {
    std::filesystem::path path;
    bool stays;
  } cases[] = {
      {dir / "fifo", false},       {dir, false}, {"/dev/zero", false}, {dir / "openssl.cnf", true},
      {dir / "missing.cnf", true},
  };
  for (const auto &c : cases) {
    ::setenv("OPENSSL_CONF", c.path.c_str(), 1);
    settle_openssl_config();
    EXPECT_EQ(std::getenv("OPENSSL_CONF") != nullptr, c.stays) << c.path;
  }
  if (before)
    ::setenv("OPENSSL_CONF", kept.c_str(), 1);
  else
    ::unsetenv("OPENSSL_CONF");
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace orvanta
