// Regression: the archive reader's random-access source and the response
// reader's byte stream were two different classes named
// unzip::ByteSource, one program holding both (an ODR violation, and no
// file could include both headers). This file includes both.
#include <gtest/gtest.h>

#include <string>

#include "fetch/http_response.h"
#include "fetch/stream.h"
#include "support/scripted_source.h"
#include "unzip/byte_source.h"

namespace {

TEST(ByteSourceNameClashTest, ArchiveSourceAndResponseInputAreDistinctClassesSideBySide) {
  unzip::MemoryByteSource archive(std::string("PK\x05\x06", 4));
  unzip::ByteSource& random_access = archive;
  EXPECT_EQ(random_access.Size(), 4u);

  testing_support::ScriptedSource reply("HTTP/1.0 200 OK\r\n\r\nbody", 3);
  fetch::ByteInput& stream = reply;
  const fetch::HttpResponse response = fetch::ReadHttpResponse(stream);
  EXPECT_TRUE(response.completed);
  EXPECT_EQ(std::string(response.body.data(), response.body.size()), "body");
}

}  // namespace
