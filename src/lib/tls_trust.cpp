#include "lib/tls_trust.h"

#include "lib/headers.h"
#include "lib/regular_file.h"
#include "lib/unique_fd.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

extern "C" const unsigned char orvanta_ca_bundle[];
extern "C" const unsigned char orvanta_ca_bundle_end[];

namespace orvanta {

namespace {

// What the client sets on the store it builds itself, so verification stays exactly as strict:
// issuers from the store first, and any certificate in it may end a chain.
constexpr unsigned long store_flags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

X509_STORE *new_store() {
  X509_STORE *store = X509_STORE_new();
  if (store != nullptr)
    X509_STORE_set_flags(store, store_flags);
  return store;
}

// Adds every certificate of `pem` to `store`; false when there is none or one is damaged.
bool add_pem(X509_STORE *store, std::string_view pem) {
  if (pem.size() > INT_MAX)
    return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return false;
  int added = 0;
  ERR_clear_error();
  while (X509 *certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    if (ok != 1)
      return false;
    ++added;
  }
  // The loop ends at the first block that is not a certificate: only the end of the text is fine.
  const unsigned long last = ERR_peek_last_error();
  const bool at_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return added > 0 && at_end;
}

struct trust_state {
  std::once_flag started;
  std::shared_future<std::shared_ptr<const trust_set>> shared;
  std::mutex test_mutex;
  std::shared_ptr<const trust_store> test; // guarded by test_mutex
  std::vector<std::string> test_hosts;     // guarded by test_mutex, lower case
};

trust_state &state() {
  static trust_state shared;
  return shared;
}

std::string_view built_in_pem() {
  return {reinterpret_cast<const char *>(orvanta_ca_bundle),
          static_cast<std::size_t>(orvanta_ca_bundle_end - orvanta_ca_bundle)};
}

trust_set built_in_set() {
  auto parsed = trust_store::from_pem(built_in_pem());
  if (!parsed) {
    // A damaged bundle is a build fault; with an empty store every TLS call fails loudly.
    std::fprintf(stderr, "built-in root authorities not loaded: %s\n", parsed.message().c_str());
    return {std::make_shared<const trust_store>(trust_store::empty()), "", ""};
  }
  return {std::make_shared<const trust_store>(std::move(*parsed)), std::string(built_in_pem()), ""};
}

} // namespace

std::string system_trust_file() {
  // Read once, on the preloading thread, before any TLS handle exists.
  const char *named = std::getenv("SSL_CERT_FILE"); // NOLINT(concurrency-mt-unsafe): see above
  return named != nullptr && *named != '\0' ? named : system_trust_default;
}

trust_set load_trust_set(const std::string &file) {
  // Links followed as OpenSSL follows them; no FIFO or device is waited on.
  auto text = read_regular_file(file, trust_file_most, links::follow);
  const auto instead = [&file](const std::string &reason) {
    std::fprintf(stderr, "system root authorities not read from %s: %s; using the set built in\n",
                 file.c_str(), reason.c_str());
    return built_in_set();
  };
  if (!text)
    return instead(text.message());
  if (!*text)
    return built_in_set();
  auto parsed = trust_store::from_pem(**text);
  if (!parsed)
    return instead(parsed.message());
  return {std::make_shared<const trust_store>(std::move(*parsed)), std::move(**text), file};
}

void settle_openssl_config() {
  // Read before any thread starts (see http_global_init).
  const char *named = std::getenv("OPENSSL_CONF"); // NOLINT(concurrency-mt-unsafe): see above
  if (named == nullptr || *named == '\0')
    return;
  // A FIFO opened without blocking answers at once; a name that is not there or cannot be opened
  // is OpenSSL's to skip, as it does.
  const unique_fd file(::open(named, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || S_ISREG(info.st_mode))
    return;
  std::fprintf(stderr,
               "OpenSSL configuration not read from %s: not a regular file; going on "
               "without it\n",
               named);
  ::unsetenv("OPENSSL_CONF"); // NOLINT(concurrency-mt-unsafe): before any thread, as above
}

void preload_trust() {
  trust_state &shared = state();
  std::call_once(shared.started, [&shared] {
    shared.shared = std::async(std::launch::async, [] {
                      return std::make_shared<const trust_set>(load_trust_set(system_trust_file()));
                    }).share();
  });
}

const trust_set &shared_trust() {
  preload_trust();
  return *state().shared.get();
}

void trust_store::deleter::operator()(x509_store_st *store) const { X509_STORE_free(store); }

result<trust_store> trust_store::from_pem(std::string_view pem) {
  trust_store store(new_store());
  if (!store.m_store)
    return fail("could not create a certificate store");
  if (!add_pem(store.get(), pem))
    return fail("no readable certificate");
  return store;
}

trust_store trust_store::empty() { return trust_store(new_store()); }

result<trust_store> trust_store::with(std::string_view pem) const {
  trust_store store(new_store());
  if (!store.m_store)
    return fail("could not create a certificate store");
  STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(m_store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509 *certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_STORE_add_cert(store.get(), certificate);
  if (!add_pem(store.get(), pem))
    return fail("no readable certificate");
  return store;
}

void trust_store::attach(void *ssl_ctx) const {
  X509_STORE_up_ref(m_store.get());
  SSL_CTX_set_cert_store(static_cast<SSL_CTX *>(ssl_ctx), m_store.get());
}

std::shared_ptr<const trust_store> trust_for_host(std::string_view host) {
  trust_state &shared = state();
  {
    std::lock_guard lock(shared.test_mutex);
    if (shared.test &&
        std::ranges::find(shared.test_hosts, to_lower_ascii(host)) != shared.test_hosts.end())
      return shared.test;
  }
  return shared_trust().store;
}

result<unit> trust_test_certificate(std::string_view pem, std::vector<std::string> hosts) {
  auto store = shared_trust().store->with(pem);
  if (!store)
    return std::move(store).take_error();
  for (auto &host : hosts)
    host = to_lower_ascii(host);
  trust_state &shared = state();
  std::lock_guard lock(shared.test_mutex);
  shared.test = std::make_shared<const trust_store>(std::move(*store));
  shared.test_hosts = std::move(hosts);
  return unit{};
}

} // namespace orvanta
