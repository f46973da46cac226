/*
 * Tests `read_profile_id`, `new_profile_id` and `write_profile_id` against a fresh folder that
 * each test gets to itself. A profile's id lives in the file "profile-id" inside that folder. A
 * write goes through "profile-id.new": that name must be gone after a successful write, and it is
 * the path a failed write names. A read returns none unless the entry is a regular file, not a
 * link, holding one well-formed id.
 */
#include "lib/profile_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class ProfileIdTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent runs and separate tests apart, and
    // `remove_all` first clears whatever a crashed run left.
    m_folder = fs::temp_directory_path() /
               ("orvanta-profile-id-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  // Writes the text exactly, with no line feed added, so each case controls every byte of the
  // file.
  void put(const std::string &text) { std::ofstream(m_folder / "profile-id") << text; }

  fs::path m_folder;
};

TEST_F(ProfileIdTest, AWrittenIdReadsBackAndFollowsTheFolderWhenItMoves) {
  EXPECT_EQ(read_profile_id(m_folder.string()), std::nullopt) << "a new profile has none";
  const auto id = new_profile_id();
  ASSERT_TRUE(id.ok()) << id.message();
  // Two fresh ids must differ, so an id cannot be a constant.
  EXPECT_NE(*new_profile_id(), *id);
  ASSERT_TRUE(write_profile_id(m_folder.string(), *id).ok());
  EXPECT_EQ(read_profile_id(m_folder.string()), *id);
  EXPECT_FALSE(fs::exists(m_folder / "profile-id.new"));

  // The id is stored inside the folder, so it must still read back once the folder has a new path.
  const fs::path moved = m_folder.string() + "-moved";
  fs::remove_all(moved);
  fs::rename(m_folder, moved);
  EXPECT_EQ(read_profile_id(moved.string()), *id);
  // Moved back so that `TearDown` finds the folder and removes it.
  fs::rename(moved, m_folder);
}

TEST_F(ProfileIdTest, ADamagedIdIsNone) {
  const std::string good = *new_profile_id();
  // Each variant differs from a good id in length, letter case, one character, extra line feeds or
  // a path prefix, and each must read as none.
  for (const std::string &text :
       {std::string(), good.substr(1), good + "0", std::string("0123456789ABCDEF0123456789abcdef"),
        good.substr(0, 31) + "g", good + "\n\n", "../" + good.substr(3)}) {
    put(text);
    EXPECT_EQ(read_profile_id(m_folder.string()), std::nullopt) << text;
  }
  put(good); // written by hand, without the line feed
  EXPECT_EQ(read_profile_id(m_folder.string()), good);
}

// Planted in the folder: a FIFO is never waited on, a link never read nor written through.
TEST_F(ProfileIdTest, NoRegularFileIsNoIdAndNothingIsWrittenThroughALink) {
  const std::string good = *new_profile_id();
  const fs::path user = m_folder / "user.txt";
  std::ofstream(user) << good;
  // A FIFO nobody writes to would block an open for reading, so the read must give none at once
  // instead of waiting.
  ASSERT_EQ(::mkfifo((m_folder / "profile-id").c_str(), 0600), 0);
  EXPECT_EQ(read_profile_id(m_folder.string()), std::nullopt) << "a FIFO";
  fs::remove(m_folder / "profile-id");
  // The link points at a file holding a good id, yet it still reads as none.
  fs::create_symlink(user, m_folder / "profile-id");
  EXPECT_EQ(read_profile_id(m_folder.string()), std::nullopt) << "a link";

  // A link planted at the temporary's name must be replaced rather than written through, so the
  // user's file keeps its text.
  fs::create_symlink(user, m_folder / "profile-id.new");
  const std::string id = *new_profile_id();
  ASSERT_TRUE(write_profile_id(m_folder.string(), id).ok());
  EXPECT_EQ(read_profile_id(m_folder.string()), id);
  std::ifstream kept(user);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), good);
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_folder / "profile-id.new")));
}

TEST_F(ProfileIdTest, AFolderThatCannotTakeTheIdFailsNamingTheFile) {
  // The folder does not exist, so opening the temporary fails, and the message names that path
  // followed by the system's error text.
  const auto written = write_profile_id((m_folder / "missing").string(), *new_profile_id());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(), "the profile's id cannot be written: " +
                                   (m_folder / "missing" / "profile-id.new").string() +
                                   ": No such file or directory");
}

} // namespace
} // namespace orvanta
