#include "lib/relay_bodies.h"
#include "lib/scope.h"
#include "lib/write_uploads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Small bounds, so that every limit is reached with a few bytes.
constexpr upload_bounds small_bounds{
    .max_open = 2, .max_piece = 8, .max_body = 20, .max_total = 30, .idle = seconds(60)};

const upload_clock::time_point t0{};

upload_reader reader_of(std::string text, std::size_t *read_bytes = nullptr) {
  auto at = std::make_shared<std::size_t>(0);
  return
      [text = std::move(text), at, read_bytes](char *out, std::size_t room) -> result<std::size_t> {
        const std::size_t count = std::min({room, text.size() - *at, std::size_t{3}});
        std::memcpy(out, text.data() + *at, count);
        *at += count;
        if (read_bytes)
          *read_bytes = *at;
        return count;
      };
}

TEST(UploadPieceTest, RefusesAPieceOverTheLimitReadingAtMostOneBytePast) {
  struct {
    const char *name;
    std::string body;
    std::optional<std::size_t> declared;
    bool over;
    std::size_t read; // bytes taken from the request
  } cases[] = {
      {"at_the_limit", "12345678", std::nullopt, false, 8},
      {"one_past", "123456789", std::nullopt, true, 9},
      {"far_past", std::string(1000, 'x'), std::nullopt, true, 9},
      {"declared_past", "12", 9, true, 0},
      {"declared_within", "1234", 4, false, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t read = 0;
    limited_reader limited(reader_of(c.body, &read), 8, c.declared);
    std::vector<char> buffer(64);
    result<std::size_t> got = std::size_t{0};
    do
      got = limited(buffer.data(), buffer.size());
    while (got && *got > 0);
    EXPECT_EQ(limited.over(), c.over);
    EXPECT_EQ(got ? "" : got.message(), c.over ? "a piece larger than 8 bytes is refused" : "");
    EXPECT_EQ(read, c.read);
  }
  EXPECT_EQ(piece_too_large(upload_piece_limit), "a piece larger than 16 MiB is refused");
}

upload_answer post(relay_body_store &store, const std::string &rest, const std::string &text,
                   upload_clock::time_point now = t0) {
  return store.receive("POST", rest, reader_of(text), std::nullopt, now);
}

TEST(RelayBodyBoundsTest, RefusesWhatPassesABoundAndDropsThatUpload) {
  struct {
    const char *name;
    std::vector<std::string> pieces; // the last one is refused
    int status;
    std::string text;
  } cases[] = {
      {"a_piece",
       {"123456789"},
       413,
       "relay body upload failed: a piece larger than 8 bytes is refused"},
      {"the_body",
       {"12345678", "12345678", "12345"},
       413,
       "relay body upload failed: a body larger than 20 bytes is refused"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    relay_body_store store(small_bounds);
    const auto ticket = store.open(t0);
    for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i)
      ASSERT_EQ(post(store, ticket, c.pieces[i]).status, 200);
    const auto answer = post(store, ticket, c.pieces.back());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(store.open_count(), 0U);
    EXPECT_EQ(store.held_bytes(), 0U);
  }
}

TEST(RelayBodyBoundsTest, HoldsNoMoreThanTheTotalAtOnce) {
  relay_body_store store({.max_open = 8, .max_piece = 8, .max_body = 20, .max_total = 30});
  const auto first = store.open(t0);
  const auto second = store.open(t0);
  ASSERT_EQ(post(store, first, "12345678").status, 200);
  ASSERT_EQ(post(store, first + "/last", "12345678").status, 200);
  ASSERT_EQ(post(store, second, "12345678").status, 200);
  const auto past = post(store, second, "12345678"); // 32 bytes held would pass 30
  EXPECT_EQ(past.status, 507);
  EXPECT_EQ(past.text,
            "relay body upload failed: the relay bodies held at once would pass 30 bytes");
  EXPECT_EQ(store.held_bytes(), 16U);
  // A taken body its call has already dropped is no longer held.
  ASSERT_TRUE(store.take(first));
  EXPECT_EQ(store.held_bytes(), 0U);
  const auto third = store.open(t0);
  EXPECT_EQ(post(store, third, "12345678").status, 200);
}

TEST(RelayBodyBoundsTest, DropsIdleUploadsTheOldestFirstAndOnCancel) {
  relay_body_store store(small_bounds);
  const auto older = store.open(t0);
  const auto newer = store.open(t0 + seconds(1));
  ASSERT_EQ(post(store, older, "1234", t0 + seconds(2)).status,
            200);                                 // now the newer is idle longest
  const auto third = store.open(t0 + seconds(3)); // past two open: one goes
  EXPECT_EQ(post(store, newer, "x", t0 + seconds(3)).status, 404);
  EXPECT_EQ(store.open_count(), 2U);
  // Idle for longer than the bound: gone, and with it what it held.
  EXPECT_EQ(store.expire(t0 + seconds(62)), 0U); // 60 s idle: not past the bound yet
  EXPECT_EQ(store.expire(t0 + seconds(63)), 1U);
  EXPECT_EQ(post(store, older, "x", t0 + seconds(63)).status, 404);
  EXPECT_EQ(store.held_bytes(), 0U);
  EXPECT_EQ(post(store, third + "/cancel", "").status, 200);
  EXPECT_EQ(store.open_count(), 0U);
  EXPECT_EQ(post(store, third + "/cancel", "").status, 404);
}

TEST(ByteBudgetTest, AHoldCountsUntilItIsGoneAndNeverPastTheLimit) {
  const auto budget = std::make_shared<byte_budget>(10);
  budget_hold first(budget);
  ASSERT_TRUE(first.grow(6));
  {
    budget_hold second(budget);
    EXPECT_FALSE(second.grow(5)); // 11 would pass 10: nothing counted
    EXPECT_EQ(budget->held(), 6U);
    EXPECT_TRUE(second.grow(4));
    EXPECT_EQ(budget->held(), 10U);
    // Moved on, the bytes stay counted once, by the new owner.
    budget_hold moved = std::move(second);
    EXPECT_EQ(budget->held(), 10U);
    EXPECT_EQ(moved.bytes(), 4U);
  }
  EXPECT_EQ(budget->held(), 6U);
  first = budget_hold(budget);
  EXPECT_EQ(budget->held(), 0U);
  EXPECT_TRUE(budget_hold().grow(1000)); // an empty hold has no bound
}

TEST(RelayBodyBoundsTest, ATakenBodyStaysCountedUntilItsCallDropsIt) {
  relay_body_store store({.max_open = 8, .max_piece = 8, .max_body = 20, .max_total = 30});
  const auto ticket = store.open(t0);
  ASSERT_EQ(post(store, ticket, "12345678").status, 200);
  ASSERT_EQ(post(store, ticket + "/last", "12345678").status, 200);
  auto taken = store.take(ticket);
  ASSERT_TRUE(taken) << taken.message();
  EXPECT_EQ(store.held_bytes(), 16U);
  // The page goes away: its uploads are dropped, the call under way keeps its body.
  store.clear();
  EXPECT_EQ(store.held_bytes(), 16U);
  const auto other = store.open(t0);
  ASSERT_EQ(post(store, other, "12345678").status, 200);
  const auto past = post(store, other, "12345678"); // 16 taken + 16 would pass 30
  EXPECT_EQ(past.status, 507);
  EXPECT_EQ(store.held_bytes(), 16U);
  { const request_body ended = std::move(*taken); }
  EXPECT_EQ(store.held_bytes(), 0U);
}

TEST(RelayBodyBoundsTest, AnInlineBodyHasTheUploadsBoundsAndShareOfTheTotal) {
  struct {
    const char *name;
    std::size_t uploaded; // bytes of a completed upload held meanwhile
    std::size_t inline_size;
    std::string refusal; // "" when held
  } cases[] = {
      {"within", 0, 20, ""},
      {"empty", 16, 0, ""},
      {"over_the_body_bound", 0, 21, "a body larger than 20 bytes is refused"},
      {"over_the_total", 16, 15, "the relay bodies held at once would pass 30 bytes"},
      {"just_the_total", 16, 14, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    relay_body_store store({.max_open = 8, .max_piece = 8, .max_body = 20, .max_total = 30});
    const auto ticket = store.open(t0);
    for (std::size_t left = c.uploaded; left > 0; left -= 8)
      ASSERT_EQ(post(store, left > 8 ? ticket : ticket + "/last", std::string(8, 'u')).status, 200);
    auto held = store.hold_inline(std::string(c.inline_size, 'i'));
    EXPECT_EQ(held ? "" : held.message(), c.refusal);
    EXPECT_EQ(store.held_bytes(), c.uploaded + (held ? c.inline_size : 0));
    if (held) {
      EXPECT_EQ(held->size(), c.inline_size);
      held = request_body();
      EXPECT_EQ(store.held_bytes(), c.uploaded);
    }
  }
}

class WriteUploadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("orvanta-writes-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root / "exports" / "sub");
    fs::create_directories(m_root / "profile");
  }
  void TearDown() override { fs::remove_all(m_root); }

  [[nodiscard]] std::string at(const std::string &rel) const { return (m_root / rel).string(); }
  static std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The hidden temporaries anywhere under the root, the profile left out.
  [[nodiscard]] std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(m_root))
      if (is_temporary_name(entry.path().filename().string()))
        found.push_back(fs::relative(entry.path(), m_root).string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // The record's paths, each checked to carry the identity its file has.
  [[nodiscard]] std::vector<std::string> recorded() const {
    std::vector<std::string> paths;
    for (const auto &[path, identity] : parse_temporaries(read(m_root / "profile" / "record"))) {
      EXPECT_EQ(identity_of(path), identity) << path;
      paths.push_back(fs::relative(path, m_root).string());
    }
    return paths;
  }
  static std::optional<file_identity> identity_of(const std::string &path) {
    return identity_at(AT_FDCWD, path);
  }

  fs::path m_root;
};

TEST_F(WriteUploadsTest, AnUploadThatEndsAnyWayLeavesNoTemporaryNorRecord) {
  struct {
    const char *name;
    std::function<void(write_uploads &, const std::string &ticket)> end;
    std::string file; // what the target holds afterwards
  } cases[] = {
      {"completed",
       [](write_uploads &w, const std::string &t) {
         ASSERT_EQ(w.receive("POST", t, reader_of("new ")).status, 200);
         ASSERT_EQ(w.receive("POST", t + "/last", reader_of("notes")).status, 200);
       },
       "new notes"},
      {"cancelled",
       [](write_uploads &w, const std::string &t) {
         ASSERT_EQ(w.receive("POST", t, reader_of("new ")).status, 200);
         ASSERT_EQ(w.receive("POST", t + "/cancel", reader_of("")).status, 200);
         EXPECT_EQ(w.receive("POST", t + "/last", reader_of("x")).status, 404);
       },
       "old"},
      {"a_piece_too_large",
       [](write_uploads &w, const std::string &t) {
         const auto answer = w.receive("POST", t, reader_of("123456789"));
         EXPECT_EQ(answer.status, 413);
         EXPECT_EQ(answer.text.substr(answer.text.rfind(": ") + 2),
                   "a piece larger than 8 bytes is refused");
       },
       "old"},
      {"expired",
       [](write_uploads &w, const std::string &t) {
         ASSERT_EQ(w.receive("POST", t, reader_of("new "), std::nullopt, t0 + seconds(10)).status,
                   200);
         EXPECT_EQ(w.expire(t0 + seconds(70)), 0U); // a piece came 60 s ago: not yet idle
         EXPECT_EQ(w.expire(t0 + seconds(71)), 1U);
       },
       "old"},
      {"cleared", [](write_uploads &w, const std::string &) { w.clear(); }, "old"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(at("exports/course.md")) << "old";
    write_uploads writes(small_bounds);
    writes.keep_record(at("profile/record"));
    auto ticket = writes.open(at("exports/course.md"), at("exports/course.md"), t0);
    ASSERT_TRUE(ticket) << ticket.message();
    ASSERT_EQ(temporaries().size(), 1U);
    EXPECT_EQ(recorded(), temporaries()) << "the record lists the open temporary";
    c.end(writes, *ticket);
    EXPECT_EQ(read(at("exports/course.md")), c.file);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(writes.open_count(), 0U);
  }
}

TEST_F(WriteUploadsTest, OpeningPastTheBoundDropsTheUploadIdleLongest) {
  write_uploads writes(small_bounds);
  const auto first = writes.open("a", at("exports/a.md"), t0);
  const auto second = writes.open("b", at("exports/b.md"), t0 + seconds(1));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(writes.receive("POST", *first, reader_of("a"), std::nullopt, t0 + seconds(2)).status,
            200);
  const auto third = writes.open("c", at("exports/c.md"), t0 + seconds(3));
  ASSERT_TRUE(third);
  EXPECT_EQ(writes.open_count(), 2U);
  EXPECT_EQ(writes.receive("POST", *second + "/last", reader_of("b")).status, 404);
  EXPECT_EQ(temporaries().size(), 2U);
  EXPECT_EQ(writes.receive("POST", *first + "/last", reader_of("a")).status, 200);
  EXPECT_EQ(read(at("exports/a.md")), "aa");
}

// A folder the user dropped, in every spelling that names the folder itself, is no file to
// write: refused before a temporary is made, in the folder or beside it.
TEST_F(WriteUploadsTest, AFolderAsTheTargetIsRefused) {
  file_scope scope;
  scope.allow_dropped(at("exports"));
  write_uploads writes(small_bounds);
  for (const char *spelling :
       {"exports", "exports/", "exports/.", "exports/sub/..", "exports/sub"}) {
    SCOPED_TRACE(spelling);
    const auto path = at(spelling);
    auto allowed = scope.check(path);
    ASSERT_TRUE(allowed) << allowed.message();
    const auto ticket = writes.open(path, *allowed);
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.message(), "failed to write file at path: " + path + ": Is a directory");
  }
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(writes.open_count(), 0U);
}

// Only the very files a run made go: a name of a temporary's form may stand for the user's own
// file by now (made after the temporary was removed, or listed by a record that was tampered
// with), and an older record's bare paths carry no identity at all.
TEST_F(WriteUploadsTest, AStartRemovesOnlyTheTemporariesARunLeft) {
  fs::create_directories(m_root / "kept");
  fs::create_directory_symlink(m_root / "kept", m_root / "link");
  for (const char *file :
       {"exports/.course.md.a1b2c3d4", "exports/course.md", "kept/.linked.md.zzzzzzzz",
        "exports/.notes.txt.abcdefgh", "exports/.bashrc.20240101", "exports/.other.md.qqqqqqqq"})
    std::ofstream(at(file)) << "the user's";
  fs::create_directories(m_root / "exports" / ".folder.md.00000000");
  fs::create_symlink(at("exports/.other.md.qqqqqqqq"), at("exports/.linkto.md.llllllll"));
  // A temporary of a run, removed since; the user's file took its name afterwards.
  std::ofstream(at("exports/.again.md.rrrrrrrr")) << "temporary";
  const auto gone = identity_of(at("exports/.again.md.rrrrrrrr"));
  ASSERT_TRUE(gone);
  fs::remove(at("exports/.again.md.rrrrrrrr"));
  std::ofstream(at("exports/.again.md.rrrrrrrr")) << "the user's";

  const auto own = [&](const char *rel) { return *identity_of(at(rel)); };
  const std::map<std::string, file_identity> listed = {
      {at("exports/.course.md.a1b2c3d4"), own("exports/.course.md.a1b2c3d4")}, // goes
      {at("exports/course.md"), own("exports/course.md")},               // not a temporary's name
      {at("link/.linked.md.zzzzzzzz"), own("kept/.linked.md.zzzzzzzz")}, // through a link
      {at("exports/.folder.md.00000000"), file_identity{}},              // a folder
      {at("exports/.notes.txt.abcdefgh"), own("exports/course.md")},     // another file's
      {at("exports/.linkto.md.llllllll"), own("exports/.other.md.qqqqqqqq")}, // a link to it
      {at("exports/.again.md.rrrrrrrr"), *gone},                              // the name reused
  };
  {
    std::ofstream record(at("profile/record"), std::ios::binary);
    record << format_temporaries(listed) << at("exports/.bashrc.20240101") << '\0';
  }
  temporaries_record record(at("profile/record"));
  EXPECT_EQ(record.remove_left(), 1U);
  EXPECT_FALSE(fs::exists(at("exports/.course.md.a1b2c3d4")));
  for (const auto *kept :
       {"exports/course.md", "kept/.linked.md.zzzzzzzz", "exports/.folder.md.00000000",
        "exports/.notes.txt.abcdefgh", "exports/.bashrc.20240101", "exports/.other.md.qqqqqqqq",
        "exports/.again.md.rrrrrrrr"})
    EXPECT_TRUE(fs::exists(at(kept))) << kept;
  EXPECT_TRUE(fs::is_symlink(at("exports/.linkto.md.llllllll")));
  EXPECT_EQ(read(at("exports/.again.md.rrrrrrrr")), "the user's");
  EXPECT_TRUE(recorded().empty());
}

// Something in place of the record or of its temporary (a folder with the user's files, say):
// said once, the temporaries listed beside it for the next start, the record tried again at
// every change, and nothing of the folder touched.
TEST_F(WriteUploadsTest, ARecordThatCannotBeWrittenIsSaidAndKeptBeside) {
  for (const char *obstacle : {"profile/record", "profile/record.new"}) {
    SCOPED_TRACE(obstacle);
    fs::create_directories(at(obstacle));
    std::ofstream(at(std::string(obstacle) + "/kept.txt")) << "the user's";
    const std::vector<std::string> left = {at("exports/.course.md.a1b2c3d4"),
                                           at("exports/.notes.md.e5f6g7h8")};
    ::testing::internal::CaptureStderr();
    {
      temporaries_record record(at("profile/record"));
      record.remove_left();
      for (const auto &path : left) {
        std::ofstream(path) << "unfinished";
        record.add(path, *identity_of(path));
      }
    } // the run is cut short: its temporaries stay
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string not_written = "upload temporaries record not written: ";
    EXPECT_NE(said.find(not_written), std::string::npos) << said;
    EXPECT_EQ(said.find(not_written), said.rfind(not_written)) << said;
    EXPECT_NE(said.find("listed in " + at("profile/record.beside") + " instead"), std::string::npos)
        << said;

    temporaries_record next(at("profile/record"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(next.remove_left(), 2U);
    (void)::testing::internal::GetCapturedStderr();
    for (const auto &path : left)
      EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(read(at(std::string(obstacle) + "/kept.txt")), "the user's");

    // Once the name is free again the record is written there, and the list beside goes.
    fs::remove_all(at(obstacle));
    std::ofstream(left[0]) << "unfinished";
    next.add(left[0], *identity_of(left[0]));
    EXPECT_EQ(recorded(), std::vector<std::string>{"exports/.course.md.a1b2c3d4"});
    EXPECT_FALSE(fs::exists(at("profile/record.beside")));
    next.remove(left[0]);
    fs::remove(left[0]);
  }
}

} // namespace
} // namespace orvanta
