// The reference side of the relay benchmark: the same exchanges as the host's relays, made
// directly with libcurl from a bare process (a new connection per call, HTTP/1.1, the page's two
// headers). Prints one JSON object on standard output.
//   direct_curl chain URL COUNT BODY       sequential one-shot calls, client-side latency each
//   direct_curl stream URL BODY            one stream, wall-clock receipt time of each event
//   direct_curl streams URL COUNT BODY     COUNT streams at once on one multi handle
// For https URLs, ORVANTA_BENCH_TRUST names the PEM files trusted (the root bundle and the test
// certificate) and ORVANTA_BENCH_TRUST_MODE how: "store" parses them once into one store that every
// handle shares, as the host does; "blob" hands them to each handle, which parses them again for
// every connection.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// These deleters let unique_ptr own libcurl's easy handles and header lists, so every early return
// in chain, stream and streams still frees them.
struct easy_deleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct list_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;
using list_ptr = std::unique_ptr<curl_slist, list_deleter>;

// Holds the concatenated text of the trusted PEM files. In store mode it also holds one X509_STORE
// parsed from that text, which lives for the whole process and is handed to every connection.
struct trust {
  std::string pem;
  X509_STORE *store = nullptr;
  // True unless ORVANTA_BENCH_TRUST_MODE is exactly "blob"; an unset or any other value selects
  // the shared store.
  bool shared = true;
};

// A function-local static loads the trust once, on first use. Every later call returns the same
// object, so the store is parsed once per process however many handles are made.
trust &bench_trust() {
  static trust loaded = [] {
    trust out;
    const char *files = std::getenv("ORVANTA_BENCH_TRUST");
    const char *mode = std::getenv("ORVANTA_BENCH_TRUST_MODE");
    out.shared = mode == nullptr || std::string_view(mode) != "blob";
    // Splits the list at colons: for "a.pem:b.pem" it appends a.pem, then b.pem, and stops when
    // nothing is left. An unset variable leaves pem empty, and a file that cannot be opened
    // appends nothing.
    for (std::string_view rest = files ? files : ""; !rest.empty();) {
      const auto colon = rest.find(':');
      std::ifstream in(std::string(rest.substr(0, colon)));
      out.pem.append(std::istreambuf_iterator<char>(in), {});
      rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    if (out.shared) {
      out.store = X509_STORE_new();
      // PARTIAL_CHAIN lets a certificate in the store that is not a self-signed root, such as the
      // test certificate, end a chain on its own. TRUSTED_FIRST prefers store certificates while
      // building the chain.
      X509_STORE_set_flags(out.store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      BIO *bio = BIO_new_mem_buf(out.pem.data(), static_cast<int>(out.pem.size()));
      // Reads one certificate after another until PEM_read_bio_X509 returns null at the end of the
      // buffer. X509_STORE_add_cert takes its own reference, so the local copy is freed.
      while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(out.store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    return out;
  }();
  return loaded;
}

// libcurl calls this with each new connection's SSL_CTX. SSL_CTX_set_cert_store takes over one
// reference and frees that context's store when the context goes, so the shared store is up-ref'd
// first. Without that, the first connection's teardown would free the store that later handles
// still use.
CURLcode attach_store(CURL *, void *ssl_ctx, void *store) {
  X509_STORE_up_ref(static_cast<X509_STORE *>(store));
  SSL_CTX_set_cert_store(static_cast<SSL_CTX *>(ssl_ctx), static_cast<X509_STORE *>(store));
  return CURLE_OK;
}

// Only https URLs get trust settings; other URLs keep libcurl's defaults. The CA path is cleared
// in both modes so only the named files are trusted.
void set_trust(CURL *easy, const std::string &url) {
  if (url.rfind("https:", 0) != 0)
    return;
  trust &t = bench_trust();
  curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char *>(nullptr));
  if (t.shared) {
    // Clearing CAINFO keeps libcurl from loading its default bundle; the callback then puts the
    // shared store in place for each connection.
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char *>(nullptr));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &attach_store);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t.store);
    return;
  }
  // CURL_BLOB_NOCOPY makes the handle point into t.pem instead of copying it. This relies on the
  // static trust outliving every handle.
  curl_blob blob{t.pem.data(), t.pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

// Uses the system clock rather than a steady one, so the stamps are wall-clock microseconds since
// the epoch.
long long wall_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// One transfer's received text; for a stream, each complete event's sequence number and time.
struct sink {
  std::string text;
  // Holds the bytes of an event not yet ended by a blank line. It is kept across callbacks because
  // one event can be split between chunks.
  std::string pending;
  std::vector<std::pair<long long, long long>> events; // (seq, wall µs)
  bool track_events = false;
};

// The time is taken once per chunk, before parsing, so every event completed in the same chunk
// gets the same stamp. An event runs up to "\n\n", and its number comes from the digits after the
// first "seq": (…"seq":12,… records 12). An event without "seq": still counts in text but adds
// nothing to events.
size_t on_write(char *data, size_t size, size_t count, void *user) {
  const long long now = wall_us();
  auto &out = *static_cast<sink *>(user);
  const std::string_view piece(data, size * count);
  out.text.append(piece);
  if (out.track_events) {
    out.pending.append(piece);
    for (auto end = out.pending.find("\n\n"); end != std::string::npos;
         end = out.pending.find("\n\n")) {
      const std::string event = out.pending.substr(0, end);
      out.pending.erase(0, end + 2);
      if (const auto at = event.find("\"seq\":"); at != std::string::npos)
        out.events.emplace_back(std::atoll(event.c_str() + at + 6), now);
    }
  }
  // Returning the full size tells libcurl the chunk was consumed; any other value would abort the
  // transfer.
  return size * count;
}

// The empty "Expect:" entry suppresses the Expect: 100-continue header libcurl may add to a POST,
// so the body is sent without waiting for an interim reply.
list_ptr page_headers() {
  list_ptr list(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_slist_append(list.get(), "Accept: */*");
  curl_slist_append(list.get(), "Expect:");
  return list;
}

// body, headers and out must outlive the transfer. POSTFIELDS keeps a pointer to body's
// characters, not a copy, and WRITEDATA points at out.
easy_ptr make_easy(const std::string &url, const std::string &body, curl_slist *headers,
                   sink &out) {
  easy_ptr easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // FORBID_REUSE and FRESH_CONNECT together give every call its own new connection. Each measured
  // call therefore includes the connect and, for https, the handshake.
  curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns proxies off, including any set through environment variables.
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out);
  set_trust(easy.get(), url);
  return easy;
}

// Counts the entries of /proc/self/task, one per thread, skipping "." and "..". It returns 0 when
// the directory cannot be opened.
int thread_count() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(dir))
      count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// VmHWM is the process's peak resident set in kB. The function returns -1 when that line is
// absent.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

// Each call gets a fresh handle and sink, and only curl_easy_perform sits between the two clock
// readings, so handle setup is outside the latency.
int chain(const std::string &url, int count, const std::string &body) {
  const list_ptr headers = page_headers();
  std::printf("{\"latencyNs\":[");
  for (int i = 0; i < count; ++i) {
    sink out;
    const easy_ptr easy = make_easy(url, body, headers.get(), out);
    const auto start = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(easy.get());
    const auto spent = std::chrono::steady_clock::now() - start;
    if (code != CURLE_OK) {
      std::fprintf(stderr, "call %d failed: %s\n", i, curl_easy_strerror(code));
      return 1;
    }
    // Latencies are printed in nanoseconds, separated by commas; for COUNT 2 the output looks like
    // {"latencyNs":[812345,790112]}.
    std::printf("%s%lld", i == 0 ? "" : ",",
                static_cast<long long>(std::chrono::nanoseconds(spent).count()));
  }
  std::printf("]}\n");
  return 0;
}

// The whole stream is received before anything is printed. Each event is then printed as [seq,
// wall µs] in the order it arrived.
int stream(const std::string &url, const std::string &body) {
  const list_ptr headers = page_headers();
  sink out;
  out.track_events = true;
  const easy_ptr easy = make_easy(url, body, headers.get(), out);
  if (const CURLcode code = curl_easy_perform(easy.get()); code != CURLE_OK) {
    std::fprintf(stderr, "stream failed: %s\n", curl_easy_strerror(code));
    return 1;
  }
  std::printf("{\"events\":[");
  for (size_t i = 0; i < out.events.size(); ++i)
    std::printf("%s[%lld,%lld]", i == 0 ? "" : ",", out.events[i].first, out.events[i].second);
  std::printf("]}\n");
  return 0;
}

int streams(const std::string &url, int count, const std::string &body) {
  struct multi_deleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
  };
  const std::unique_ptr<CURLM, multi_deleter> multi(curl_multi_init());
  const list_ptr headers = page_headers();
  std::vector<std::unique_ptr<sink>> sinks;
  std::vector<easy_ptr> easies;
  for (int i = 0; i < count; ++i) {
    sinks.push_back(std::make_unique<sink>());
    easies.push_back(make_easy(url, body, headers.get(), *sinks.back()));
    curl_multi_add_handle(multi.get(), easies.back().get());
  }
  int threads = thread_count();
  int ok = 0;
  // running starts at count so the loop body runs at least once; curl_multi_perform then sets it
  // to the number of transfers still in progress.
  for (int running = count; running > 0;) {
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    // Drains every completion message; only transfers that ended with CURLE_OK are added to ok.
    while (CURLMsg *message = curl_multi_info_read(multi.get(), &left))
      if (message->msg == CURLMSG_DONE && message->data.result == CURLE_OK)
        ++ok;
    // The thread count is sampled once before the loop and after each perform, keeping the highest
    // value seen.
    threads = std::max(threads, thread_count());
    // Waits up to 1000 ms for activity on the transfers' sockets before driving them again.
    if (running > 0)
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  long long bytes = 0;
  for (const auto &out : sinks)
    bytes += static_cast<long long>(out->text.size());
  // Handles are detached from the multi handle here, before the easy handles and then the multi
  // handle are destroyed in reverse order of declaration.
  for (auto &easy : easies)
    curl_multi_remove_handle(multi.get(), easy.get());
  std::printf("{\"completed\":%d,\"bytes\":%lld,\"peakThreads\":%d,\"peakRssKiB\":%ld}\n", ok,
              bytes, threads, peak_rss_kib());
  // Returns 1 when any stream failed, after the figures have already been printed.
  return ok == count ? 0 : 1;
}

} // namespace

// Returns 2 for an unrecognised command line. COUNT goes through atoi, so a non-numeric count
// gives 0 calls or streams.
int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 2;
  if (args.size() == 4 && args[0] == "chain")
    status = chain(args[1], std::atoi(args[2].c_str()), args[3]);
  else if (args.size() == 3 && args[0] == "stream")
    status = stream(args[1], args[2]);
  else if (args.size() == 4 && args[0] == "streams")
    status = streams(args[1], std::atoi(args[2].c_str()), args[3]);
  else
    std::fprintf(stderr, "usage: direct_curl chain|stream|streams URL [COUNT] BODY\n");
  curl_global_cleanup();
  return status;
}
