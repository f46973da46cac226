#include "lib/regular_file.h"
#include "lib/staged_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("orvanta-regular-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  [[nodiscard]] std::string at(const std::string &rel) const { return (m_root / rel).string(); }
  void put(const std::string &rel, const std::string &text) const {
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  fs::path m_root;
};

// What may stand in a profile or under SSL_CERT_FILE: only a regular file within the bound is
// read, and nothing waits (a FIFO nobody writes to answers at once).
TEST_F(RegularFileTest, OnlyARegularFileWithinTheBoundIsRead) {
  put("user.txt", "the user's");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(at("user.txt"), at("link"));
  fs::create_symlink(at("fifo"), at("link-to-fifo"));
  fs::create_directory(at("folder"));
  put("ten", "0123456789");
  fs::resize_file(at("ten"), 10);
  put("huge", "");
  fs::resize_file(at("huge"), std::uintmax_t{1} << 30); // sparse: a bound checked before reading
  struct {
    const char *name;
    links reach;
    std::string answer; // the text, "-" for none, else the failure
    bool ok;
  } cases[] = {
      {"ten", links::refuse, "0123456789", true},
      {"missing", links::refuse, "-", true},
      {"link", links::follow, "the user's", true},
      {"link", links::refuse, "not a regular file", false},
      {"fifo", links::refuse, "not a regular file", false},
      {"fifo", links::follow, "not a regular file", false},
      {"link-to-fifo", links::follow, "not a regular file", false},
      {"folder", links::refuse, "not a regular file", false},
      {"huge", links::follow, "larger than 10 bytes", false},
      {"user.txt", links::refuse, "the user's", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_regular_file(at(c.name), 10, c.reach);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok)
      EXPECT_EQ(got.message(), c.answer);
    else
      EXPECT_EQ(*got ? **got : "-", c.answer);
  }
  EXPECT_EQ(read_regular_file(at("huge"), 1, links::refuse).message(), "larger than 1 bytes");
}

// Whatever stands under the temporary's name is removed, never followed nor waited on, and the
// file lands whole.
TEST_F(RegularFileTest, AReplacementNeverWritesThroughWhatStandsUnderItsTemporary) {
  put("user.txt", "the user's");
  const std::function<void()> plant[] = {
      [] {},
      [&] { fs::create_symlink(at("user.txt"), at("record.new")); },
      [&] { ASSERT_EQ(::mkfifo(at("record.new").c_str(), 0600), 0); },
      [&] { put("record.new", "half a record"); },
  };
  for (std::size_t i = 0; i < std::size(plant); ++i) {
    SCOPED_TRACE(i);
    plant[i]();
    const auto written =
        replace_file(m_root.string(), "record", "entry " + std::to_string(i), 0600);
    ASSERT_TRUE(written) << written.message();
    EXPECT_EQ(read(at("record")), "entry " + std::to_string(i));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("record.new"))));
    EXPECT_EQ(read(at("user.txt")), "the user's");
  }
  EXPECT_EQ(fs::status(at("record")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto missing = replace_file(at("missing"), "record", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), at("missing/record.new") + ": No such file or directory");
}

// The record's entries as the host writes them read back; anything else is left out, so what it
// names is never removed.
TEST(TemporariesRecordText, ReadsOnlyWholeEntriesWithAnIdentity) {
  const file_identity id{2049, 1234567, 3735928559, 1765000000, 999999999};
  const std::map<std::string, file_identity> written = {
      {"/home/u/notes/.a.md.abcdefgh", id},
      {"/home/u/line\nbreak/.b.md.00000000", file_identity{1, 2, 0, 0, 0}},
      {"/home/u/space d/.c.md.zzzzzzzz", file_identity{3, 4, 7, -5, 6}},
  };
  EXPECT_EQ(parse_temporaries(format_temporaries(written)), written);
  EXPECT_EQ(format_temporaries(std::map<std::string, file_identity>{{"/a/.b.c.dddddddd", id}}),
            std::string("2049 1234567 3735928559 1765000000 999999999 /a/.b.c.dddddddd") + '\0');
  const std::string rejected[] = {
      "/home/u/.bashrc.20240101",                              // an older record's bare path
      "2049 1234567 7 1765000000 999999999 relative",          // not absolute
      "2049 1234567 1765000000 999999999 /a/.b.c.d",           // a number short
      "2049 x 7 1765000000 9 /a/.b.c.dddddddd",                // not a number
      "-1 1234567 7 1765000000 9 /a/.b.c.dddddddd",            // no device is negative
      "2049  1234567 7 1765000000 9 /a/.b.c.dddddddd",         // two spaces
      "2049 1234567 4294967296 1765000000 9 /a/.b.c.dddddddd", // past the field
      "",
  };
  for (const auto &entry : rejected) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(parse_temporaries(entry + '\0').empty());
  }
  // Cut short before its NUL (never by a rename, but by hand): the last entry is left out.
  const std::string whole = format_temporaries(written);
  EXPECT_EQ(parse_temporaries(whole.substr(0, whole.size() - 1)).size(), written.size() - 1);
}

// A record that is a FIFO, a link or past its bound is not read, nothing is removed, and the start
// goes on with a record of its own in its place.
TEST_F(RegularFileTest, ARecordThatIsNoRegularFileIsReplacedUnread) {
  put(".notes.txt.abcdefgh", "the user's");
  const auto user = identity_at(AT_FDCWD, at(".notes.txt.abcdefgh"));
  ASSERT_TRUE(user);
  const std::string listing =
      format_temporaries(std::map<std::string, file_identity>{{at(".notes.txt.abcdefgh"), *user}});
  const std::function<void()> plant[] = {
      [&] { ASSERT_EQ(::mkfifo(at("record").c_str(), 0600), 0); },
      [&] {
        put("listing", listing);
        fs::create_symlink(at("listing"), at("record"));
      },
      [&] {
        put("record", listing);
        fs::resize_file(at("record"), temporaries_record::most_bytes + 1);
      },
  };
  for (std::size_t i = 0; i < std::size(plant); ++i) {
    SCOPED_TRACE(i);
    fs::remove(at("record"));
    plant[i]();
    temporaries_record record(at("record"));
    EXPECT_EQ(record.remove_left(), 0U);
    EXPECT_EQ(read(at(".notes.txt.abcdefgh")), "the user's");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("record"))));
    EXPECT_EQ(fs::file_size(at("record")), 0U);
  }
  EXPECT_EQ(read(at("listing")), listing);
}

} // namespace
} // namespace orvanta
