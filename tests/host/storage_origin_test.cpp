/*
 * Checks that is_page_origin accepts a document URI only when its scheme and host match the given
 * origin exactly, with no port or user info, while any path or query is allowed, and that an empty
 * origin accepts nothing.
 */
#include "web-extension/page_origin.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(StorageOriginTest, OnlyDocumentsOfExactlyOurOriginGetTheStorage) {
  struct {
    const char *uri;
    bool trusted;
  } cases[] = {
      {"orvanta://localhost/index.html", true},
      {"orvanta://localhost", true},
      {"orvanta://localhost/", true},
      {"orvanta://localhost?x=1", true},
      {"orvanta://localhost.evil/index.html", false},
      {"orvanta://localhost:8080/index.html", false},
      {"orvanta://user@localhost/index.html", false},
      {"orvanta://other/index.html", false},
      {"http://localhost/index.html", false},
      {"data:text/html,<p>orvanta://localhost</p>", false},
      {"about:blank", false},
      {"blob:orvanta://localhost/0a1b", false},
      {"", false},
  };
  // Each case is streamed with its URI, so a failure names the input that broke.
  for (const auto &c : cases)
    EXPECT_EQ(is_page_origin(c.uri, "orvanta://localhost"), c.trusted) << c.uri;
  EXPECT_FALSE(is_page_origin("orvanta://localhost/", "")) << "no origin given trusts nothing";
}

} // namespace
} // namespace orvanta
