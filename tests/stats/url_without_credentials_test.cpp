#include "stats/url_without_credentials.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlWithoutCredentialsTest, DropsOnlyTheUserInformation) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8899", "http://127.0.0.1:8899"},
      {"http://user:secret@node:8332/wallet/a", "http://node:8332/wallet/a"},
      {"https://user@[::1]:8332", "https://[::1]:8332"},
      {"user:secret@node:8332", "node:8332"},
      {"http://node/path@with-at", "http://node/path@with-at"},  // an "@" in the path is not a password
      {"http://a:b@c@node", "http://node"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_without_credentials(c.url), c.shown) << c.url;
}

}  // namespace
