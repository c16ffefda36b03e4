#include "fetch/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Md5Case {
  std::string input;
  const char* digest;
};

// The test suite of RFC 1321, and a message longer than one block.
TEST(Md5, GivesTheDigestsOfTheReferenceSuiteInLowerCaseHex) {
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("\0\xff\n", 3), "daabad9de4c13765beb6e0a4ea14f25f"},
  };
  for (const Md5Case& c : cases) {
    fetch::Md5 md5;
    md5.Update(c.input);
    EXPECT_EQ(md5.HexDigest(), c.digest) << c.input;
  }
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  for (std::size_t split :
       {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, whole.size()}) {
    fetch::Md5 md5;
    md5.Update(std::string_view(whole).substr(0, split));
    md5.Update("");
    md5.Update(std::string_view(whole).substr(split));
    EXPECT_EQ(md5.HexDigest(), "57edf4a22be3c955ac49da2e2107b67a") << split;
  }
}

}  // namespace
