#pragma once

#include "lib/result.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's store type, kept out of this header.
struct x509_store_st;

namespace orvanta {

// Root certificates parsed into one OpenSSL store. TLS contexts take counted references, so
// every handle shares the one parse instead of reading the certificates again per connection.
class trust_store {
public:
  // Every certificate of the PEM text; fails when there is none or one is damaged.
  static result<trust_store> from_pem(std::string_view pem);
  // A store that trusts nothing.
  static trust_store empty();

  // A new store with these certificates plus those of `pem`.
  [[nodiscard]] result<trust_store> with(std::string_view pem) const;
  // Makes the store the one `ssl_ctx` (an SSL_CTX) verifies with; the context holds a reference.
  void attach(void *ssl_ctx) const;
  [[nodiscard]] x509_store_st *get() const { return m_store.get(); }

private:
  struct deleter {
    void operator()(x509_store_st *store) const;
  };
  explicit trust_store(x509_store_st *store) : m_store(store) {}

  std::unique_ptr<x509_store_st, deleter> m_store;
};

// The root authorities every TLS handle trusts, read once.
struct trust_set {
  std::shared_ptr<const trust_store> store;
  std::string pem;    // the same certificates as text, for proxy connections
  std::string source; // the file they were read from; empty for the compiled-in set
};

// Debian's bundle of the system's root authorities, kept by update-ca-certificates.
inline constexpr char system_trust_default[] = "/etc/ssl/certs/ca-certificates.crt";

// The file of the system's root authorities: the one SSL_CERT_FILE names, as OpenSSL reads it,
// else system_trust_default.
std::string system_trust_file();

// A system bundle larger than this is refused unread: Debian's holds about 150 roots in 220 KB, so
// this leaves room for any company's additions while a read and parse stays well under a second.
inline constexpr std::size_t trust_file_most = std::size_t{8} << 20;

// The certificates of `file`, or the set compiled in at build time where it has none (it is
// missing, empty, damaged, no regular file or past trust_file_most; all but a missing one are
// told on standard error).
trust_set load_trust_set(const std::string &file);

// OpenSSL reads the file OPENSSL_CONF names as it starts, and would wait on a FIFO without end (or
// read a device for ever) before any window: a name that is there but is no regular file is
// dropped from the environment, and told on standard error, so OpenSSL goes on with its own
// configuration. Checked without blocking; call before anything starts OpenSSL.
void settle_openssl_config();

// Starts reading the system's root authorities (system_trust_file()) on a thread of their own;
// call once at start. The first TLS handle waits for them if they are not read yet.
void preload_trust();

// The set every handle shares.
const trust_set &shared_trust();

// The store a TLS handle to `host` verifies with: the shared set, or for a host named by
// `trust_test_certificate`, that set plus the test certificate.
std::shared_ptr<const trust_store> trust_for_host(std::string_view host);

// End-to-end tests only (the host honours it under --automation): trusts one test certificate
// for the named hosts, besides the shared set. Host names and the chain are verified as for any
// other host; only the anchor is added.
result<unit> trust_test_certificate(std::string_view pem, std::vector<std::string> hosts);

} // namespace orvanta
