#include "lib/tls_trust.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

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

TEST(RelayTrustTest, EveryHandleSharesTheOneParsedBuiltInSet) {
  preload_built_in_trust();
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

} // namespace
} // namespace orvanta
