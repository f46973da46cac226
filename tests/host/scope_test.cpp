#include "lib/scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class ScopeTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("orvanta-scope-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root / "dropped" / "deep");
    fs::create_directories(m_root / "secret");
    touch(m_root / "dropped" / "deep" / "lecture.mp4");
    touch(m_root / "secret" / "key.txt");
    touch(m_root / "single.mp4");
    touch(m_root / "single.mp4.bak");
    fs::create_symlink(m_root / "secret", m_root / "dropped" / "escape");
  }
  void TearDown() override { fs::remove_all(m_root); }

  static void touch(const fs::path &p) { std::ofstream(p) << "x"; }
  [[nodiscard]] std::string at(const std::string &rel) const { return (m_root / rel).string(); }

  fs::path m_root;
};

TEST_F(ScopeTest, NothingIsAllowedBeforeADropOrDialog) {
  file_scope scope;
  EXPECT_FALSE(scope.check(at("single.mp4")).ok());
  EXPECT_FALSE(scope.check(at("dropped/deep/lecture.mp4")).ok());
}

TEST_F(ScopeTest, DroppedFolderCoversEverythingBelowIt) {
  file_scope scope;
  scope.allow_dropped(at("dropped"));
  struct {
    const char *path;
    bool allowed;
  } cases[] = {
      {"dropped", true},
      {"dropped/deep/lecture.mp4", true},
      {"dropped/deep/new-export.md", true}, // not there yet: its folder is in scope
      {"dropped/deep/../deep/lecture.mp4", true},
      {"dropped/../secret/key.txt", false}, // ".." leaves the folder
      {"dropped/escape/key.txt", false},    // a symlink that leaves the folder
      {"droppedx", false},
      {"secret/key.txt", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(scope.check(at(c.path)).ok(), c.allowed) << c.path;
}

TEST_F(ScopeTest, DroppedFileCoversOnlyItself) {
  file_scope scope;
  scope.allow_dropped(at("single.mp4"));
  EXPECT_TRUE(scope.check(at("single.mp4")).ok());
  EXPECT_FALSE(scope.check(at("single.mp4.bak")).ok());
  EXPECT_FALSE(scope.check(at("single.mp4/x")).ok());
  EXPECT_FALSE(scope.check(m_root.string()).ok());
}

TEST_F(ScopeTest, ChosenPathMayNotExistYet) {
  file_scope scope;
  scope.allow_file(at("export.html"));
  EXPECT_TRUE(scope.check(at("export.html")).ok());
  EXPECT_FALSE(scope.check(at("export.htm")).ok());
}

TEST_F(ScopeTest, RelativeAndEmptyPathsAreRefused) {
  file_scope scope;
  scope.allow_dropped(at("dropped"));
  EXPECT_FALSE(scope.check("dropped/deep/lecture.mp4").ok());
  EXPECT_FALSE(scope.check("").ok());
}

TEST_F(ScopeTest, PathWithANulIsRefusedWithItsWholeText) {
  file_scope scope;
  scope.allow_dropped(at("dropped"));
  // Both would pass if the name were cut at the NUL: the first names an existing file.
  using namespace std::string_literals;
  for (const std::string &rest : {"deep/lecture.mp4\0x"s, "new.md\0"s}) {
    const std::string path = at("dropped/") + rest;
    const auto checked = scope.check(path);
    ASSERT_FALSE(checked.ok()) << rest;
    EXPECT_EQ(checked.message(), "forbidden path: " + path);
  }
}

TEST_F(ScopeTest, SymlinkIntoScopeResolvesToItsTarget) {
  file_scope scope;
  scope.allow_dropped(at("secret"));
  const auto resolved = scope.check(at("dropped/escape/key.txt"));
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(*resolved, fs::canonical(m_root / "secret" / "key.txt").string());
}

// What a descriptor reads from its start.
std::string read_all(const unique_fd &fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n;
       (n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST_F(ScopeTest, OpensOnlyARegularFileReachedWithoutLinks) {
  ASSERT_EQ(::mkfifo(at("dropped/pipe").c_str(), 0600), 0);
  fs::create_symlink(m_root / "single.mp4", m_root / "dropped" / "link.mp4");
  struct {
    const char *path;
    const char *refusal; // nullptr: opened
  } cases[] = {
      {"dropped/deep/lecture.mp4", nullptr},
      {"dropped/link.mp4", "Too many levels of symbolic links"},       // the name became a link
      {"dropped/escape/key.txt", "Too many levels of symbolic links"}, // a folder became a link
      {"dropped/pipe", "not a regular file"}, // and it does not wait for a writer
      {"dropped/deep", "not a regular file"},
      {"dropped/gone.mp4", "No such file or directory"},
  };
  for (const auto &c : cases) {
    auto opened = open_checked_file(at(c.path));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(opened.ok()) << c.path << ": " << opened.message();
      EXPECT_EQ(read_all(*opened), "x") << c.path;
    } else {
      ASSERT_FALSE(opened.ok()) << c.path;
      EXPECT_EQ(opened.message(), c.refusal) << c.path;
    }
  }
}

TEST_F(ScopeTest, OpenedFileStaysTheCheckedOneWhenItsNameIsSwappedForALink) {
  file_scope scope;
  scope.allow_dropped(at("single.mp4"));
  const auto checked = scope.check(at("single.mp4"));
  ASSERT_TRUE(checked.ok());
  auto opened = open_checked_file(*checked);
  ASSERT_TRUE(opened.ok()) << opened.message();
  fs::remove(m_root / "single.mp4");
  fs::create_symlink(m_root / "secret" / "key.txt", m_root / "single.mp4");
  std::ofstream(m_root / "secret" / "key.txt") << "secret";
  EXPECT_EQ(read_all(*opened), "x");
}

} // namespace
} // namespace orvanta
