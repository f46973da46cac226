#include "lib/drop_aliases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class DropAliasesTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_tmp = fs::temp_directory_path() /
            ("orvanta-aliases-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_tmp);
    fs::create_directories(m_tmp);
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  // An alias folder as a run makes it: one numbered folder with a link to a dropped file.
  fs::path alias_folder(const std::string &name) const {
    const fs::path root = m_tmp / name;
    fs::create_directories(root / "0");
    fs::create_symlink(m_tmp / "the real lecture.mp4", root / "0" / "lecture.mp4");
    return root;
  }

  // The id of a process that has ended.
  static pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0)
      ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }

  // The id of a process that has ended and that its parent has not reaped yet.
  static pid_t unreaped_pid() {
    const pid_t child = ::fork();
    if (child == 0)
      ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    return child;
  }

  fs::path m_tmp;
};

TEST_F(DropAliasesTest, RemovesOnlyFoldersNoRunningInstanceHolds) {
  std::ofstream(m_tmp / "the real lecture.mp4") << "video";
  const auto left = alias_folder(std::string(drop_alias_prefix) + std::to_string(ended_pid()) +
                                 "-abc123"); // a killed run's
  const pid_t zombie = unreaped_pid();
  const auto unreaped = alias_folder(std::string(drop_alias_prefix) + std::to_string(zombie) +
                                     "-def456");    // a killed run its parent has not reaped yet
  auto held = make_drop_alias_root(m_tmp.string()); // this process's, in use
  ASSERT_TRUE(held) << held.message();
  fs::create_directories(fs::path(held->path) / "0");
  const auto running = alias_folder(std::string(drop_alias_prefix) + "1-abc123"); // init runs
  const auto other = alias_folder("orvanta-other");
  const auto older = alias_folder(std::string(drop_alias_prefix) + "XyZ123"); // no id, no lock
  fs::create_directories(older / "1" / "deeper"); // not what a run makes: stays, with the folder

  EXPECT_EQ(remove_stale_drop_aliases(m_tmp.string()), 2U);
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(unreaped));
  EXPECT_TRUE(fs::exists(fs::path(held->path) / "0"));
  EXPECT_TRUE(fs::exists(running / "0" / "lecture.mp4"));
  EXPECT_TRUE(fs::exists(other / "0"));
  EXPECT_FALSE(fs::exists(older / "0")) << "its link and numbered folder went";
  EXPECT_TRUE(fs::exists(older / "1" / "deeper"));
  EXPECT_EQ(std::ifstream(m_tmp / "the real lecture.mp4").rdbuf()->sgetc(), 'v')
      << "the dropped file itself is never touched";
}

} // namespace
} // namespace orvanta
