#include "lib/profile_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProfileLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() /
               ("orvanta-lock-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  std::unique_ptr<profile_lock> hold() {
    auto lock = profile_lock::claim(m_folder.string(), "");
    EXPECT_TRUE(lock.ok()) << (lock.ok() ? "" : lock.message());
    EXPECT_TRUE(lock.ok() && *lock) << "the folder was free";
    return lock.ok() ? std::move(lock).value() : nullptr;
  }

  fs::path m_folder;
};

// Answers show requests on the holder's socket until told to stop, as the main loop does.
class answering {
public:
  explicit answering(const profile_lock &lock)
      : m_thread([this, &lock] {
          while (!m_stop) {
            pollfd wait{lock.requests_fd(), POLLIN, 0};
            if (::poll(&wait, 1, 20) > 0)
              lock.answer([this](const std::string &id) {
                std::lock_guard guard(m_mutex);
                m_shown.push_back(id);
              });
          }
        }) {}
  ~answering() {
    m_stop = true;
    m_thread.join();
  }
  answering(const answering &) = delete;
  answering &operator=(const answering &) = delete;
  std::vector<std::string> shown() {
    std::lock_guard guard(m_mutex);
    return m_shown;
  }

private:
  std::atomic<bool> m_stop = false;
  std::mutex m_mutex;
  std::vector<std::string> m_shown;
  std::thread m_thread;
};

TEST_F(ProfileLockTest, ALaterClaimAsksTheHolderToShowItselfAndGetsNoLock) {
  auto holder = hold();
  ASSERT_TRUE(holder);
  answering loop(*holder);
  for (const char *id : {"launcher-42_TIME1234", ""}) {
    auto later = profile_lock::claim(m_folder.string(), id);
    ASSERT_TRUE(later.ok()) << later.message();
    EXPECT_EQ(*later, nullptr);
  }
  EXPECT_EQ(loop.shown(), (std::vector<std::string>{"launcher-42_TIME1234", ""}));
}

TEST_F(ProfileLockTest, AHolderThatDoesNotAnswerFailsTheClaimNamingTheFolder) {
  // Another program holds the lock and listens to nobody.
  const int fd = ::open((m_folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto later = profile_lock::claim(m_folder.string(), "", 200ms);
  ::close(fd);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.message(), "the data folder " + m_folder.string() +
                                 " is in use by another instance of the program, which does not "
                                 "answer");
}

TEST_F(ProfileLockTest, TheLockIsFreeOnceItsHolderIsGoneEvenWithItsSocketLeftBehind) {
  hold().reset();
  const fs::path socket_file = m_folder / "instance.socket";
  EXPECT_FALSE(fs::exists(socket_file)) << "the holder removed its socket";
  // A holder that crashed leaves its socket file, with nobody listening on it.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_file.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
  ::close(stale);
  ASSERT_TRUE(fs::exists(socket_file));

  auto next = hold();
  ASSERT_TRUE(next);
  const answering loop(*next);
  auto later = profile_lock::claim(m_folder.string(), "");
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(*later, nullptr) << "the new holder answers on a socket of its own";
}

TEST_F(ProfileLockTest, AClaimTakesTheLockWhenItsHolderEndsMeanwhile) {
  const int fd = ::open((m_folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::string outcome;
  std::thread later([this, &outcome] {
    auto claimed = profile_lock::claim(m_folder.string(), "");
    outcome = !claimed ? claimed.message() : *claimed ? "locked" : "shown";
  });
  ::close(fd); // the holder ends without ever answering
  later.join();
  EXPECT_EQ(outcome, "locked");
}

TEST_F(ProfileLockTest, AClaimWaitsForAHolderThatIsStillStarting) {
  // The lock is taken but the holder's answers only begin a while later.
  auto holder = hold();
  ASSERT_TRUE(holder);
  std::string outcome;
  std::thread later([this, &outcome] {
    auto claimed = profile_lock::claim(m_folder.string(), "");
    outcome = !claimed ? claimed.message() : *claimed ? "locked" : "shown";
  });
  {
    const answering loop(*holder);
    later.join();
  }
  EXPECT_EQ(outcome, "shown");
}

TEST_F(ProfileLockTest, AFolderThatCannotBeUsedFailsNamingIt) {
  const fs::path missing = m_folder / "missing";
  auto claimed = profile_lock::claim(missing.string(), "");
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.message(),
            "cannot lock the data folder " + missing.string() + ": No such file or directory");
}

} // namespace
} // namespace orvanta
