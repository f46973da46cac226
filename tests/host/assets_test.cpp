/*
 * Checks the embedded asset table and the request path that serves files from it. A fixture
 * directory, packed at build time, is compared file by file with what the table finds, unpacks and
 * serves, including the fallback to /index.html for paths it cannot serve. A table assembled by
 * hand covers Brotli streams the generator never writes, such as corrupt or mis-sized ones, and a
 * lookup where every key shares one slot. The percent decoder and the extension-to-type map are
 * checked on their own. The generator binary is run through popen in a scratch directory to check
 * its refusals and its cache of compressed streams.
 */
#include "lib/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The fixture page in data/assets, packed at build time by the real generator.
const orvanta::embedded_asset_table &test_assets();

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using bytes = std::vector<unsigned char>;

// ORVANTA_TEST_DATA comes from the build. Every expected key and body in this file is read from
// under this folder, so it must be the same folder the table under test was packed from.
fs::path fixture_dir() { return fs::path(ORVANTA_TEST_DATA) / "assets"; }

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty vector rather
// than an error, so a wrong path shows up as a body mismatch.
bytes file_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bytes to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Every fixture file as its key ("/" + relative path) and its bytes on disk.
std::vector<std::pair<std::string, bytes>> fixture_files() {
  // Keys are built as a slash plus the path relative to the fixture root with forward slashes,
  // e.g. data/assets/assets/x.css becomes "/assets/x.css". Only regular files count, so
  // directories add no key.
  std::vector<std::pair<std::string, bytes>> files;
  for (const auto &entry : fs::recursive_directory_iterator(fixture_dir())) {
    if (entry.is_regular_file())
      files.emplace_back("/" + entry.path().lexically_relative(fixture_dir()).generic_string(),
                         file_bytes(entry.path()));
  }
  return files;
}

// Compresses at quality 5 with a 22-bit window into a buffer sized by the encoder's worst-case
// bound. size is passed in and out: after the call it holds the real stream length, and the string
// is shrunk to that. A failed compression is only recorded as a non-fatal test failure.
std::string brotli(std::string_view content) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  std::string stream(size, '\0');
  const bool ok =
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const std::uint8_t *>(content.data()), &size,
                            reinterpret_cast<std::uint8_t *>(stream.data())) == BROTLI_TRUE;
  EXPECT_TRUE(ok);
  stream.resize(size);
  return stream;
}

// Builds a Content-Security-Policy source expression: the SHA-256 of the bytes, Base64-encoded and
// wrapped as 'sha256-…' with single quotes. The buffer holds 4 * ceil(length / 3) characters plus
// the NUL that EVP_EncodeBlock appends. For a 32-byte digest that is 4 * 11 + 1 = 45, and the
// returned count, 44, drops the NUL.
std::string script_hash(const bytes &content) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(
      EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  text.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char *>(text.data()), digest.data(), static_cast<int>(length))));
  return "'sha256-" + text + "'";
}

// ---- serving the packed fixture ----

struct serve_case {
  // Doubles as the gtest parameter name, so each value must be unique and made only of letters,
  // digits and underscores.
  const char *name;
  std::string_view request;
  // Both the key the server settles on and, without its leading slash, the fixture file whose
  // bytes the body must equal.
  std::string_view served_path;
  std::string_view content_type;
};

const serve_case serve_cases[] = {
    {"Root", "/", "/index.html", "text/html"},
    {"EmptyPath", "", "/index.html", "text/html"},
    {"Document", "/index.html", "/index.html", "text/html"},
    {"MissingScript", "/assets/index-00000000.js", "/index.html", "text/html"},
    {"TrailingSlash", "/assets/x.css/", "/index.html", "text/html"},
    {"CaseDiffers", "/Favicon.svg", "/index.html", "text/html"},
    {"IconByExtension", "/favicon.svg", "/favicon.svg", "image/svg+xml"},
    {"EscapedLetter", "/fav%69con.svg", "/favicon.svg", "image/svg+xml"},
    {"Stylesheet", "/assets/x.css", "/assets/x.css", "text/css"},
    {"EmptyFile", "/assets/empty.css", "/assets/empty.css", "text/css"},
    {"Script", "/assets/index-abc12345.js", "/assets/index-abc12345.js", "text/javascript"},
    {"ModuleScript", "/assets/chunk-def67890.mjs", "/assets/chunk-def67890.mjs", "text/javascript"},
    {"FfmpegModule", "/ffmpeg/ffmpeg-core.wasm", "/ffmpeg/ffmpeg-core.wasm", "application/wasm"},
    {"EscapedUtf8Name", "/assets/%E8%AE%B2%E4%B9%89%20%E7%AC%AC%E4%B8%80%E7%AB%A0.txt",
     "/assets/讲义 第一章.txt", "application/octet-stream"},
    {"LowerCaseEscapes", "/assets/%e8%ae%b2%e4%b9%89%20%e7%ac%ac%e4%b8%80%e7%ab%a0.txt",
     "/assets/讲义 第一章.txt", "application/octet-stream"},
    {"RawUtf8Name", "/assets/讲义 第一章.txt", "/assets/讲义 第一章.txt",
     "application/octet-stream"},
    {"MalformedEscapeKept", "/100%.txt", "/100%.txt", "application/octet-stream"},
    {"EscapedPercent", "/100%25.txt", "/100%.txt", "application/octet-stream"},
};

class ServeAssetTest : public testing::TestWithParam<serve_case> {};

TEST_P(ServeAssetTest, ServesFileWithType) {
  const serve_case &c = GetParam();
  const orvanta::served_asset served = orvanta::serve_asset(test_assets(), c.request);
  EXPECT_EQ(served.path, c.served_path);
  EXPECT_EQ(served.content_type, c.content_type);
  // substr(1) strips the leading slash so the path joins under the fixture root; every served_path
  // in the table starts with one.
  EXPECT_EQ(served.body, file_bytes(fixture_dir() / fs::path(c.served_path.substr(1))));
}

// gtest appends each case's name field to the test name, which is why names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(AssetsTest, ServeAssetTest, testing::ValuesIn(serve_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The count check comes first, so an extra or missing entry fails before the per-file loop. Each
// file must then be found under its exact key, report its size on disk as unpacked_size, and read
// back byte for byte.
TEST(AssetsTest, UnpacksEveryFixtureFileExactly) {
  const auto &table = test_assets();
  const auto files = fixture_files();
  ASSERT_EQ(table.count, files.size());
  for (const auto &[key, content] : files) {
    SCOPED_TRACE(key);
    const orvanta::asset_entry *entry = table.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, key);
    EXPECT_EQ(entry->unpacked_size, content.size());
    EXPECT_EQ(table.read(key), content);
  }
}

// Lookup compares whole bytes. Case changes, a missing or extra character, a trailing slash or
// space, a key without a leading slash, and a directory prefix all find nothing. So do the empty
// key and a key with an embedded NUL, which the sv literal keeps in the view's length. read gives
// nullopt for each.
TEST(AssetsTest, LookupMatchesOnlyTheExactKey) {
  const auto &table = test_assets();
  for (const std::string_view key :
       {"/INDEX.HTML"sv, "/index.htm"sv, "/index.html/"sv, "/index.html "sv, "index.html"sv,
        "/index.html\0"sv, ""sv, "/"sv, "/assets"sv, "/ffmpeg/"sv}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(table.find(key), nullptr);
    EXPECT_EQ(table.read(key), std::nullopt);
  }
}

// Hashes are compared as multisets, so order is ignored but two scripts with identical bytes must
// yield the hash twice. The expected count of three keeps the test from passing on an empty table.
TEST(AssetsTest, CarriesSourceHashOfEveryScript) {
  std::multiset<std::string> expected;
  for (const auto &[key, content] : fixture_files()) {
    if (key.ends_with(".js") || key.ends_with(".mjs"))
      expected.insert(script_hash(content));
  }
  const auto &table = test_assets();
  const std::multiset<std::string> actual(table.script_hashes,
                                          table.script_hashes + table.script_hash_count);
  EXPECT_EQ(expected.size(), 3U);
  EXPECT_EQ(actual, expected);
}

// ---- a table built by hand, for streams the generator never writes ----

struct hand_table {
  std::vector<std::string> keys;
  std::vector<std::string> streams;
  // build points each entry at the strings in keys and streams. A table it returns is valid only
  // while this object lives and until the next add.
  std::vector<orvanta::asset_entry> entries;
  std::vector<std::uint32_t> slots;
  orvanta::embedded_asset_table table{};

  std::vector<std::size_t> sizes;

  // The unpacked size is stored apart from the stream, so a test can record a size the stream does
  // not decompress to.
  void add(std::string key, std::string stream, std::size_t unpacked_size) {
    keys.push_back(std::move(key));
    streams.push_back(std::move(stream));
    sizes.push_back(unpacked_size);
  }

  // Tries seeds from 0 upward until asset_hash sends every key to a different one of 64 slots
  // (mask 63). An empty slot holds UINT32_MAX and a taken slot the entry's index. At the first
  // collision the seed is dropped and all slots are reset. A table needs at most 64 keys here,
  // otherwise no seed can succeed.
  const orvanta::embedded_asset_table &build() {
    entries.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      entries.push_back({keys[i], reinterpret_cast<const unsigned char *>(streams[i].data()),
                         streams[i].size(), sizes[i]});
    }
    constexpr std::uint32_t mask = 63;
    for (std::uint64_t seed = 0;; ++seed) {
      slots.assign(mask + 1, UINT32_MAX);
      bool clash = false;
      for (std::uint32_t i = 0; i < keys.size() && !clash; ++i) {
        auto &slot = slots[orvanta::asset_hash(keys[i], seed) & mask];
        clash = slot != UINT32_MAX;
        slot = i;
      }
      if (!clash) {
        table = {entries.data(), entries.size(), slots.data(), mask, seed, nullptr, 0};
        return table;
      }
    }
  }
};

// Each damaged entry is still found by key, but read refuses it: half a stream, a stream followed
// by stray bytes, bytes that are not Brotli, an empty stream, and a good stream whose recorded
// size is one byte off in either direction. Serving such a key falls back to the page document, so
// the body is the decoded /index.html rather than an error.
TEST(AssetsTest, CorruptStreamCountsAsAbsent) {
  const std::string document = "<p>the page document</p>";
  // 4096 copies of one letter compress to a short stream, so cutting it in half leaves one that
  // ends partway through.
  const std::string script(4096, 'x');
  const std::string whole = brotli(script);
  hand_table hand;
  hand.add("/index.html", brotli(document), document.size());
  hand.add("/truncated.js", whole.substr(0, whole.size() / 2), script.size());
  hand.add("/trailing.js", whole + "stray", script.size());
  hand.add("/garbage.js", std::string(64, '\xff'), script.size());
  hand.add("/nothing.js", "", script.size());
  // The table's size is what the reader trusts: a stream of another length is not our file.
  hand.add("/longer.js", whole, script.size() - 1);
  hand.add("/shorter.js", whole, script.size() + 1);
  const auto &table = hand.build();

  for (const std::string_view key : {"/truncated.js"sv, "/trailing.js"sv, "/garbage.js"sv,
                                     "/nothing.js"sv, "/longer.js"sv, "/shorter.js"sv}) {
    SCOPED_TRACE(key);
    ASSERT_NE(table.find(key), nullptr);
    EXPECT_EQ(table.read(key), std::nullopt);
    const auto served = orvanta::serve_asset(table, key);
    EXPECT_EQ(served.path, "/index.html");
    EXPECT_EQ(served.content_type, "text/html");
    EXPECT_EQ(served.body, to_bytes(document));
  }
}

// 3 << 20 is 3,145,728 zero bytes, which compress to under 1 KiB. read must still return every
// byte, a ratio above 3000 to 1, so the output cannot be bounded by a small multiple of the stream
// length.
TEST(AssetsTest, UnpacksFileFarLargerThanItsStream) {
  const std::string zeros(std::size_t{3} << 20, '\0');
  hand_table hand;
  hand.add("/zeros.bin", brotli(zeros), zeros.size());
  const auto &table = hand.build();
  ASSERT_LT(table.entries[0].size, 1024U);
  EXPECT_EQ(table.read("/zeros.bin"), to_bytes(zeros));
}

TEST(AssetsTest, FindComparesTheKeyInAnOccupiedSlot) {
  const std::string stream = brotli("page");
  const orvanta::asset_entry entry{
      "/index.html", reinterpret_cast<const unsigned char *>(stream.data()), stream.size(), 4};
  const std::uint32_t slot = 0;
  // One slot: every path lands on the one entry, so only the key comparison tells them apart.
  const orvanta::embedded_asset_table table{&entry, 1, &slot, 0, 0, nullptr, 0};
  EXPECT_EQ(table.find("/index.html"), &entry);
  // Each near-miss differs from the key by one dropped character, a trailing NUL, a capital letter
  // or by being empty.
  for (const std::string_view key : {"/index.htm"sv, "/index.html\0"sv, "/Index.html"sv, ""sv})
    EXPECT_EQ(table.find(key), nullptr) << key;
}

// ---- helpers of the request path ----

struct text_case {
  std::string_view input;
  std::string_view expected;
};

// Only % followed by two hex digits, in either case, becomes a byte. Any other % is kept, and
// decoding resumes at the next character, so "%%41" gives "%A". Decoding is a single pass: "%2541"
// gives "%41", not "A". "+" is left alone, and "%00" yields a real NUL, compared through an sv
// literal that counts it.
TEST(AssetsTest, PercentDecodeKeepsMalformedEscapes) {
  const text_case cases[] = {
      {"/a%41b", "/aAb"}, {"%6f%6F", "oo"}, {"%E4%B8%80", "一"}, {"%", "%"},
      {"abc%", "abc%"},   {"%4", "%4"},     {"%zz", "%zz"},      {"%4g1", "%4g1"},
      {"%%41", "%A"},     {"%2541", "%41"}, {"%00", "\0"sv},     {"plain+text", "plain+text"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(orvanta::percent_decode(c.input), c.expected) << c.input;
}

// The type comes from the part after the last dot of the last segment, matched regardless of case,
// so "/LOGO.PNG" is image/png. "/dir.js/file" has no extension in its last segment. ".tar.gz" and
// ".js.map" are judged by gz and map alone, which give application/octet-stream.
TEST(AssetsTest, ContentTypeFollowsExtensionOfLastSegment) {
  const text_case cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.js", "text/javascript"},
      {"/worker.mjs", "text/javascript"},
      {"/x.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/ffmpeg/ffmpeg-core.wasm", "application/wasm"},
      {"/manifest.json", "application/json"},
      {"/logo.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/font.woff2", "font/woff2"},
      {"/plyr/blank.mp4", "video/mp4"},
      {"/LOGO.PNG", "image/png"},
      {"/ffmpeg/ffmpeg.js.map", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(orvanta::content_type_for(c.input), c.expected) << c.input;
}

// ---- the generator itself ----

std::string quoted(const fs::path &path) {
  std::string text = "'";
  for (const char c : path.string())
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

struct run_result {
  // pclose's raw wait status rather than the exit code, so tests compare it only with 0.
  int status;
  std::string output;
};

// 2>&1 folds the generator's error messages into the captured output. The pipe is read to end of
// file before pclose, so the child cannot block on a full pipe. The result is -1 with a note if
// the shell cannot be started.
run_result run_generator(const std::string &args) {
  const std::string command = quoted(ORVANTA_GEN_ASSETS) + " " + args + " 2>&1";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return {-1, "popen failed"};
  std::string output;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    output.append(buffer.data(), n);
  return {::pclose(pipe), output};
}

// mkdtemp replaces the XXXXXX in place and creates a directory with mode 0700. The destructor uses
// the error_code overload, so a failed cleanup never throws. Copying is deleted so two objects
// never remove the same tree.
class scratch_dir {
public:
  scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "orvanta-assets-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~scratch_dir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  [[nodiscard]] const fs::path &path() const { return m_path; }

private:
  fs::path m_path;
};

std::string packing_args(const fs::path &dist, const fs::path &out, const fs::path &cache,
                         std::string_view quality = "5") {
  return "--dist " + quoted(dist) + " --out " + quoted(out) + " --cache " + quoted(cache) +
         " --quality " + std::string(quality);
}

// Counts the direct entries of dir of any kind, without descending into subfolders.
std::size_t file_count(const fs::path &dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Each bad call must exit non-zero and print the program-name prefix and its reason. It must also
// leave no assets.bin, even when another argument was valid. The last case omits the other
// required options and expects the usage text.
TEST(AssetsTest, GeneratorRejectsBadInputAndWritesNothing) {
  scratch_dir scratch;
  const fs::path no_index = scratch.path() / "no-index";
  fs::create_directories(no_index);
  // This folder has a script but no index.html, and its script doubles as a dist path that is a
  // file, not a folder.
  std::ofstream(no_index / "main.js") << "export {}\n";
  const fs::path out = scratch.path() / "out";
  const fs::path cache = scratch.path() / "cache";

  const struct {
    std::string args;
    std::string_view message;
  } cases[] = {
      {packing_args(scratch.path() / "missing", out, cache), "is not a directory"},
      {packing_args(no_index / "main.js", out, cache), "is not a directory"},
      {packing_args(no_index, out, cache), "has no index.html"},
      {packing_args(fixture_dir(), out, cache, "12"), "quality must be"},
      {packing_args(fixture_dir(), out, cache, "high"), "quality must be"},
      {packing_args(fixture_dir(), out, cache) + " --symbol 9lives", "not a C identifier"},
      {packing_args(fixture_dir(), out, cache) + " --function 'a::'", "not a C++ name"},
      {packing_args(fixture_dir(), out, cache) + " --level 3", "unknown option --level"},
      {"--dist " + quoted(fixture_dir()), "usage:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const run_result run = run_generator(c.args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("orvanta_gen_assets: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out / "assets.bin"));
  }
}

TEST(AssetsTest, GeneratorReusesCachedStreamsAndLeavesUnchangedOutputsAlone) {
  scratch_dir scratch;
  const fs::path out = scratch.path() / "out";
  const fs::path cache = scratch.path() / "cache";
  fs::create_directories(cache);
  // The name has the shape of a cached stream, 64 characters plus .br, but matches no fixture
  // content, so the first run must treat it as left over.
  const fs::path stale = cache / (std::string(64, 'a') + ".br");
  std::ofstream(stale) << "stale";
  std::ofstream(cache / "notes.txt") << "not ours";

  const run_result first = run_generator(packing_args(fixture_dir(), out, cache));
  ASSERT_EQ(first.status, 0) << first.output;
  std::set<bytes> contents;
  for (const auto &file : fixture_files())
    contents.insert(file.second);
  // One stream per distinct content, streams of earlier builds gone, other files kept.
  EXPECT_EQ(file_count(cache), contents.size() + 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(cache / "notes.txt"));

  const bytes blob = file_bytes(out / "assets.bin");
  const bytes source = file_bytes(out / "assets_table.cpp");
  // Both outputs are backdated a day. A second run on unchanged input must leave their bytes and
  // times alone, showing it did not rewrite them, since rewriting even identical bytes would
  // update the time.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(out / "assets.bin", long_ago);
  fs::last_write_time(out / "assets_table.cpp", long_ago);

  const run_result second = run_generator(packing_args(fixture_dir(), out, cache));
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(file_bytes(out / "assets.bin"), blob);
  EXPECT_EQ(file_bytes(out / "assets_table.cpp"), source);
  EXPECT_EQ(fs::last_write_time(out / "assets.bin"), long_ago);
  EXPECT_EQ(fs::last_write_time(out / "assets_table.cpp"), long_ago);

  // A run that took its streams from the cache packs whatever the cache holds.
  const std::string marker = brotli("a stream only the cache holds");
  // Every cached stream is overwritten with one marker stream. The third run writes into a fresh
  // folder, so any marker bytes in its blob can only have come from the cache.
  for (const auto &entry : fs::directory_iterator(cache)) {
    if (entry.path().extension() == ".br")
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << marker;
  }
  const fs::path out2 = scratch.path() / "out2";
  const run_result third = run_generator(packing_args(fixture_dir(), out2, cache));
  ASSERT_EQ(third.status, 0) << third.output;
  const bytes reused = file_bytes(out2 / "assets.bin");
  const bytes expected = to_bytes(marker);
  EXPECT_NE(std::search(reused.begin(), reused.end(), expected.begin(), expected.end()),
            reused.end());
}

} // namespace
