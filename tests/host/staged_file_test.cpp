/*
 * Tests staged_file, which collects appended pieces out of sight and shows them under the target
 * name only when commit succeeds. Each test gets its own folder, named from the process id and the
 * test name, with an exports subfolder. Helpers read and write whole files in binary and list a
 * folder, so a temporary left behind shows up in the listing. The cases cover commits, drops
 * without a commit, a write failing part way, refused targets, a folder moved or reached through a
 * link, and a temporary's name taken by another file.
 */
#include "lib/staged_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("orvanta-staged-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything already under this name, so a folder kept from an earlier run cannot change
    // the listings.
    fs::remove_all(m_root);
    fs::create_directories(m_root / "exports");
  }
  void TearDown() override { fs::remove_all(m_root); }

  [[nodiscard]] std::string at(const std::string &rel) const { return (m_root / rel).string(); }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Every name in the folder: a temporary left behind shows here.
  [[nodiscard]] std::vector<std::string> names(const std::string &rel) const {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(m_root / rel))
      found.push_back(entry.path().filename().string());
    // Sorted so the comparisons with expected vectors do not depend on the order the directory
    // yields.
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path m_root;
};

TEST_F(StagedFileTest, CommitLeavesExactlyThePiecesUnderTheName) {
  // 3 MiB plus 7 bytes of 0xE4, used twice around a piece with a NUL and 0xFF, so binary bytes and
  // large appends must pass through unchanged.
  const std::string big(3 * 1024 * 1024 + 7, '\xE4');
  struct {
    const char *name;
    std::vector<std::string> pieces;
    const char *before; // nullptr: no file there yet
  } cases[] = {
      {"new", {"# 第一讲\n", "", "- 热方程\n"}, nullptr},
      {"replaces_a_longer_file", {"short"}, "a much longer earlier export"},
      {"empty", {}, "old"},
      {"big_binary", {big, std::string("\0\xFF\n", 3), big}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = at("exports/" + std::string(c.name) + ".md");
    // A target written here already exists before create, so the check below can require it to
    // stay as it was until commit.
    if (c.before != nullptr)
      write(target, c.before);
    auto file = staged_file::create(target);
    ASSERT_TRUE(file.ok()) << file.message();
    std::string expected;
    for (const auto &piece : c.pieces) {
      ASSERT_TRUE(file->append(piece).ok());
      expected += piece;
    }
    // Nothing shows under the name until the whole file is there.
    EXPECT_EQ(fs::exists(target) ? read(target) : "(none)", c.before ? c.before : "(none)");
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read(target), expected);
    // size() must equal the joined pieces, e.g. 0 for the empty case.
    EXPECT_EQ(file->size(), expected.size());
  }
  // Exactly the four targets and nothing else, so no commit left a temporary beside its file.
  EXPECT_EQ(names("exports"), (std::vector<std::string>{"big_binary.md", "empty.md", "new.md",
                                                        "replaces_a_longer_file.md"}));
}

TEST_F(StagedFileTest, AWriteNeverCommittedLeavesTheOldFileAndNoTemporary) {
  const auto target = at("exports/course.md");
  write(target, "the earlier export");
  {
    auto file = staged_file::create(target);
    ASSERT_TRUE(file.ok()) << file.message();
    ASSERT_TRUE(file->append("half of a new one").ok());
    // The moved-to object is destroyed at the brace without a commit, and the moved-from one is
    // destroyed after it; neither may leave the temporary or touch the old file.
    staged_file moved = std::move(*file); // the ticket's owner keeps it in a table
  }
  EXPECT_EQ(read(target), "the earlier export");
  EXPECT_EQ(names("exports"), std::vector<std::string>{"course.md"});
}

TEST_F(StagedFileTest, AFailingWriteSaysWhyAndLeavesNothingBehind) {
  const auto target = at("exports/course.md");
  write(target, "the earlier export");
  {
    auto file = staged_file::create(target);
    ASSERT_TRUE(file.ok()) << file.message();
    // A full disk, as the file-size limit makes it: the write fails part way.
    struct sigaction ignore {};
    struct sigaction saved {};
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG ("File too large") instead
    // of ending the process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit drops to 4096 bytes, so it can be raised again; the 10000-byte append
    // goes past it.
    const rlimit small{4096, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto appended = file->append(std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    // Checked only after the limit and handler are restored, so a failed assertion cannot leave
    // them in force.
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.message(), "File too large");
  }
  EXPECT_EQ(read(target), "the earlier export");
  EXPECT_EQ(names("exports"), std::vector<std::string>{"course.md"});
}

TEST_F(StagedFileTest, RefusesWhatCannotBecomeTheFile) {
  fs::create_directories(m_root / "exports" / "a folder.md");
  // Refused before anything is made, not at the rename after the whole upload.
  EXPECT_EQ(staged_file::create(at("exports/a folder.md")).message(), "Is a directory");
  // The refused create made nothing beside the folder.
  EXPECT_EQ(names("exports"), std::vector<std::string>{"a folder.md"});
  EXPECT_EQ(staged_file::create(at("missing/course.md")).message(), "No such file or directory");
  EXPECT_EQ(staged_file::create("/proc/orvanta-export.md").message(), "No such file or directory");
  // A path ending in a slash names no file; only the failure is required, not its text.
  EXPECT_FALSE(staged_file::create(at("exports/")).ok());
}

// The folder is held from the start: swapping its path for a link later does not move the write.
TEST_F(StagedFileTest, LandsInTheFolderThatWasOpenedEvenIfItsPathIsSwapped) {
  fs::create_directories(m_root / "elsewhere");
  auto file = staged_file::create(at("exports/course.md"));
  ASSERT_TRUE(file.ok()) << file.message();
  // The path create was given now leads, through a link, to elsewhere; the append and commit must
  // still land in the folder that was opened, now called moved.
  fs::rename(m_root / "exports", m_root / "moved");
  fs::create_directory_symlink(m_root / "elsewhere", m_root / "exports");
  ASSERT_TRUE(file->append("notes").ok());
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(read(at("moved/course.md")), "notes");
  EXPECT_TRUE(names("elsewhere").empty());
}

TEST_F(StagedFileTest, AFolderReachedThroughALinkIsRefused) {
  fs::create_directory_symlink(m_root / "exports", m_root / "link");
  // A link in the folder part of the path is refused with ELOOP's text, and nothing is made in the
  // folder it points to.
  EXPECT_EQ(staged_file::create(at("link/course.md")).message(),
            "Too many levels of symbolic links");
  EXPECT_TRUE(names("exports").empty());
}

// A temporary's name may come to stand for another file (the temporary moved away, a file of the
// user's put there): the write neither removes that file nor renames it over the target.
TEST_F(StagedFileTest, AnotherFileUnderTheTemporarysNameIsNeitherRemovedNorUsed) {
  struct {
    const char *name;
    bool commit;
  } cases[] = {{"dropped", false}, {"committed", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = at("exports/course.md");
    write(target, "old");
    auto file = staged_file::create(target);
    ASSERT_TRUE(file.ok()) << file.message();
    ASSERT_TRUE(file->append("new").ok());
    const auto listed = names("exports");
    // is_temporary_name picks the staged temporary out of the listing of exports.
    const auto temporary = std::find_if(listed.begin(), listed.end(), is_temporary_name);
    ASSERT_NE(temporary, listed.end());
    const std::string swapped = at("exports/" + *temporary);
    // The temporary is moved aside and a file of the user's written under its old name.
    fs::rename(swapped, at("moved-away"));
    write(swapped, "the user's");
    if (c.commit)
      EXPECT_EQ(file->commit().message(), "the temporary was replaced by another file");
    else
      file = staged_file::create(at("exports/other.md")); // the first one is dropped
    EXPECT_EQ(read(swapped), "the user's");
    EXPECT_EQ(read(target), "old");
    // Both files are removed so the next case again finds only course.md in exports.
    fs::remove(swapped);
    fs::remove(at("moved-away"));
  }
}

} // namespace
} // namespace orvanta
