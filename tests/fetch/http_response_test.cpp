/*
 * Feeds scripted bytes to the HTTP response reader and checks what it makes of them: line ends,
 * interim responses, continuation lines, body framing, size caps and cut or stalled input. Most
 * tests are tables of cases that go through Check, which replays each input in pieces of several
 * sizes, because the result must not depend on how the bytes happen to be split between reads. The
 * scripted source also decides how the input ends, by an orderly end, a timeout or an error, and
 * that is what separates a complete body from a broken one. The tests with large inputs or size
 * limits run their own loops, the head reader is tested separately, and the framing decision is
 * tested on header lines alone, with no source.
 */
#include "fetch/http_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch/http_response_internal.h"
#include "support/scripted_source.h"

namespace fetch {
namespace {

using testing_support::ScriptedSource;
using Status = ReadResult::Status;

// Pieces of 1 split every CR LF pair and every chunk-size line, the small odd sizes move the
// splits around, and 65536 hands over a short input in one go.
constexpr std::size_t kPieceSizes[] = {1, 2, 3, 7, 1 << 16};

struct Case {
  std::string name;
  std::string input;
  bool completed;
  std::string body;  // checked only when completed
  int status = -1;   // -1: not checked
  // What the source reports once the input is used up. kEnd stands for an orderly end; a timeout
  // there shows whether the reader asked for more than it needed.
  Status ending = Status::kEnd;
};

// Runs one case once per piece size. The body is compared only for completed responses, while the
// status code is compared in either case when the row gives one.
void Check(const Case& c) {
  for (const std::size_t piece : kPieceSizes) {
    SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
    ScriptedSource source(c.input, piece, c.ending);
    const HttpResponse response = ReadHttpResponse(source);
    EXPECT_EQ(response.completed, c.completed);
    if (c.completed) {
      EXPECT_EQ(std::string(response.body.view()), c.body);
    }
    // Zero is a real expectation and is checked: it is the code of a reply without a usable status
    // line.
    if (c.status >= 0) {
      EXPECT_EQ(response.status_code, c.status);
    }
  }
}

// Ends the status line but not the header block, so kHead + "\r\n" is a complete head without
// headers.
const std::string kHead = "HTTP/1.1 200 OK\r\n";

// A pair of LF and CR in either order is one line end, and a lone LF or CR is one too. In "mixed"
// the final two CRs are therefore the end of the length line and the blank line, leaving "hi" as
// the body. EXTRA in the first row lies beyond the announced 5 bytes and is left out.
TEST(ReadHttpResponse, ReadsLinesEndedByAnyOfTheFourLineEnds) {
  const Case cases[] = {
      {"CR LF", kHead + "Content-Length: 5\r\n\r\nhelloEXTRA", true, "hello", 200},
      {"LF", "HTTP/1.0 200 OK\nContent-Length: 5\n\nhello", true, "hello", 200},
      {"CR", "HTTP/1.0 200 OK\rContent-Length: 5\r\rhello", true, "hello", 200},
      {"LF CR", "HTTP/1.0 200 OK\n\rContent-Length: 5\n\r\n\rhello", true, "hello", 200},
      {"mixed", "HTTP/1.0 200 OK\nX: y\r\nContent-Length: 2\r\rhi", true, "hi", 200},
      // LF followed by CR is one line end, even when the CR would be body.
      {"LF then CR ends the blank line", "HTTP/1.0 200 OK\nContent-Length: 2\n\n\rab", true, "ab"},
      {"empty lines before the status line",
       "\r\n\n\r\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, "hi", 200},
      {"status line in lower case", "http/1.0 404 Not Found\r\n\r\npage", true, "page", 404},
  };
  for (const Case& c : cases) Check(c);
}

// Only 100 is skipped. A 101 counts as the final response, and with no length given its body runs
// to the end of the input. Empty lines between a 100 and the next response are skipped, as they
// are before a first status line.
TEST(ReadHttpResponse, SkipsInterimContinueResponsesOnly) {
  const Case cases[] = {
      {"one 100", "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 2\r\n\r\nhi", true,
       "hi", 200},
      {"two 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n\r\n" + kHead +
           "Content-Length: 2\r\n\r\nhi",
       true, "hi", 200},
      {"101 is final", "HTTP/1.1 101 Switching\r\n\r\nabc", true, "abc", 101},
      {"100 without a final response", "HTTP/1.1 100 Continue\r\n\r\n", false, ""},
      // After a 100 the next non-empty line is read like a first line.
      {"100 then no status line", "HTTP/1.1 100 Continue\r\n\r\nplain\r\nmore", true,
       "plain\r\nmore"},
  };
  for (const Case& c : cases) Check(c);
}

// The first line is read as a line and put back with CR LF, whatever ended it, even when nothing
// did: "hello" becomes "hello\r\n". Bytes after it are kept as they came, so the bare LF of the
// second line survives. The status code is 0.
TEST(ReadHttpResponse, TakesAReplyWithoutStatusLineAsBodyUpToTheEnd) {
  const Case cases[] = {
      {"LF", "hello world\nsecond line\n", true, "hello world\r\nsecond line\n", 0},
      {"CR LF", "hello\r\nworld", true, "hello\r\nworld", 0},
      {"CR", "hello\rworld", true, "hello\r\nworld", 0},
      {"leading blank lines dropped", "\r\n\r\nhello\r\n", true, "hello\r\n", 0},
      {"one line without end", "hello", true, "hello\r\n", 0},
      {"stalls before the end", "hello\r\nworld", false, "", -1, Status::kTimeout},
  };
  for (const Case& c : cases) Check(c);
}

// A line that begins with a blank or tab belongs to the header before it, so "Content-Length:"
// followed by "\t 3 " gives a length of 3 and cuts abcdef to abc. When such a line comes first it
// has no header to join and its length is ignored, so the body runs to the end.
TEST(ReadHttpResponse, JoinsContinuationLinesBeforeLookingForTheFraming) {
  const Case cases[] = {
      {"length on the next line", kHead + "Content-Length:\r\n\t 3 \r\n\r\nabcdef", true, "abc"},
      {"chunked on the next line",
       kHead + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "abc"},
      {"continuation marks", kHead + "X-A: 1\r\n\"q\r\n:c\r\n=e\r\nContent-Length: 1\r\n\r\nzz",
       true, "z"},
      // A continuation with nothing to continue never frames the body.
      {"continuation first", kHead + " Content-Length: 1\r\n\r\nabc", true, "abc"},
  };
  for (const Case& c : cases) Check(c);
}

// Chunking wins over a length in either order: with Content-Length 2 and one chunk of 3 the body
// is all of "abc". A length that does not parse is ignored and the body then runs to the end,
// though a leading plus is accepted. 204 and 304 have no body whatever the headers announce.
TEST(ReadHttpResponse, FramesTheBodyByLengthChunkingOrTheEnd) {
  const Case cases[] = {
      {"length, lower-case name", kHead + "content-length: 3\r\n\r\nabcdef", true, "abc"},
      {"length zero", kHead + "Content-Length: 0\r\n\r\n", true, ""},
      {"length that is not a number", kHead + "Content-Length: 3x\r\n\r\nabcdef", true, "abcdef"},
      {"negative length", kHead + "Content-Length: -3\r\n\r\nabcdef", true, "abcdef"},
      {"length with a plus sign", kHead + "Content-Length: +3\r\n\r\nabcdef", true, "abc"},
      {"plus sign alone", kHead + "Content-Length: +\r\n\r\nabcdef", true, "abcdef"},
      {"chunked",
       kHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true,
       "hello world"},
      {"chunked after a length",
       kHead + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", true,
       "abc"},
      {"chunked before a length",
       kHead + "Transfer-Encoding: Chunked\r\nContent-Length: 2\r\n\r\n3\r\nabc\r\n0\r\n", true,
       "abc"},
      {"until the end", kHead + "\r\nall of it\r\n", true, "all of it\r\n"},
      {"204 reads no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", true, "", 204},
      {"304 reads no body", "HTTP/1.1 304 Not Modified\r\n\r\nignored", true, "", 304},
      {"status code without reason", "HTTP/1.1 204\r\n\r\n", true, "", 204},
      {"code that is not a number", "HTTP/1.1 2x4 OK\r\n\r\nbody", true, "body", 0},
      {"302 body kept",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 4\r\n\r\nmoveXX", true,
       "move", 302},
  };
  for (const Case& c : cases) Check(c);
}

// Sizes are hexadecimal, with blanks around them and anything after a semicolon ignored. An empty
// size line is skipped, and one that is not a number ends the body as if it were the last chunk.
// The input running out, in the data or before a last size line is finished, leaves the response
// incomplete.
TEST(ReadHttpResponse, ParsesChunkSizeLines) {
  const std::string chunked = kHead + "Transfer-Encoding: chunked\r\n\r\n";
  // 26 bytes, because 1a in hexadecimal is 16 + 10; a size read as decimal or cut at the letter
  // would give a different body.
  const std::string bytes26 = "abcdefghijklmnopqrstuvwxyz";
  const Case cases[] = {
      {"extension", chunked + "1a;name=value\r\n" + bytes26 + "\r\n0\r\n\r\n", true, bytes26},
      {"upper case and space", chunked + "1A ;x\r\n" + bytes26 + "\r\n0\r\n", true, bytes26},
      {"padded with tabs", chunked + "\t1a\t\r\n" + bytes26 + "\r\n0\r\n", true, bytes26},
      {"not hexadecimal ends the body", chunked + "3\r\nabc\r\nzz\r\nmore", true, "abc"},
      {"empty size line skipped", chunked + "3\r\nabc\r\n\r\n\r\n2\r\nde\r\n0\r\n", true, "abcde"},
      {"trailers unread", chunked + "1\r\nx\r\n0\r\nTrailer: y\r\n", true, "x"},
      {"LF only", "HTTP/1.0 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n", true, "abc"},
      {"cut in the data", chunked + "5\r\nhel", false, ""},
      {"cut before the last chunk", chunked + "5\r\nhello\r\n", false, ""},
      {"cut in a size line", chunked + "5\r\nhello\r\n1", false, ""},
  };
  for (const Case& c : cases) Check(c);
}

// Where the body runs to the end of the connection, an orderly end is the only sign that it is
// whole. The last two rows therefore must not complete, although the same bytes followed by kEnd
// would.
TEST(ReadHttpResponse, DoesNotCompleteACutOrStalledExchange) {
  const Case cases[] = {
      {"nothing", "", false, ""},
      {"only blank lines", "\r\n\r\n", false, ""},
      {"status line cut", "HTTP/1.0 200", false, ""},
      {"header block unended", kHead + "Content-Length: 3\r\n", false, ""},
      {"body short", kHead + "Content-Length: 10\r\n\r\nabc", false, ""},
      {"body short, stalls", kHead + "Content-Length: 10\r\n\r\nabc", false, "", -1,
       Status::kTimeout},
      {"header stalls", kHead + "X: y\r\n", false, "", -1, Status::kTimeout},
      {"until the end, stalls", kHead + "\r\nabc", false, "", -1, Status::kTimeout},
      {"until the end, fails", kHead + "\r\nabc", false, "", -1, Status::kError},
  };
  for (const Case& c : cases) Check(c);
}

// After a lone LF or CR the reader cannot yet know whether the other half of a pair follows. It
// must not read on to find out once the response is complete, or these rows would time out. The
// last chunk is likewise complete at its size line, without waiting for trailers.
TEST(ReadHttpResponse, NeverWaitsForBytesBeyondTheResponse) {
  // The source stalls right after each response; the reader must not ask.
  const Case cases[] = {
      {"length", kHead + "Content-Length: 3\r\n\r\nabc", true, "abc", 200, Status::kTimeout},
      {"LF-only 204", "HTTP/1.0 204 No Content\n\n", true, "", 204, Status::kTimeout},
      {"CR-only length 0", "HTTP/1.0 200 OK\rContent-Length: 0\r\r", true, "", 200,
       Status::kTimeout},
      {"chunked", kHead + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\n", true, "x", 200,
       Status::kTimeout},
  };
  for (const Case& c : cases) Check(c);
}

// Two caps are tested, one per line and one for everything before the body. Skipped empty lines
// count towards the block, so an endless run of them is stopped, and the line cap also applies to
// chunk-size lines, which come after the head.
TEST(ReadHttpResponse, CapsHeaderLinesAndTheHeaderBlock) {
  const std::string status = "HTTP/1.0 200 OK\r\n";
  // Builds a header whose text, without its line end, is line_length characters long. The length
  // must be at least 3, the size of "X: ", or the subtraction wraps around.
  auto header_of = [](std::size_t line_length) {
    return "X: " + std::string(line_length - 3, 'v') + "\r\n";
  };
  // Every line before the body counts its length and one line end.
  const std::size_t fill = kMaxHeaderBlock - (status.size() - 1) - 1 - 1;
  struct CapCase {
    std::string name;
    std::string input;
    bool completed;
  };
  const CapCase cases[] = {
      {"line over the cap", status + header_of(kMaxHeaderLine + 1) + "\r\nbody", false},
      {"block exactly at the cap", status + header_of(fill) + "\r\nbody", true},
      {"block one over the cap", status + header_of(fill + 1) + "\r\nbody", false},
      {"many lines over the cap",
       status +
           [&] {
             std::string lines;
             // Seventeen lines of 65536 characters make 1114112 before their line ends; this sum
             // has to stay above kMaxHeaderBlock for the row to test the block cap.
             for (int i = 0; i < 17; ++i) lines += header_of(64 * 1024);
             return lines;
           }() +
           "\r\nbody",
       false},
      {"endless blank lines", std::string(kMaxHeaderBlock + 1, '\n') + status + "\r\nbody", false},
      {"status line over the cap", "HTTP/1.0 200 " + std::string(kMaxHeaderLine, 'x') + "\r\n\r\n",
       false},
      {"chunk-size line over the cap",
       status + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxHeaderLine, 'e') +
           "\r\nx\r\n0\r\n",
       false},
  };
  for (const CapCase& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 16}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      ScriptedSource source(c.input, piece);
      const HttpResponse response = ReadHttpResponse(source);
      EXPECT_EQ(response.completed, c.completed);
      if (c.completed) {
        EXPECT_EQ(response.body.view(), "body");
      }
    }
  }
}

TEST(ReadHttpResponse, KeepsLargeBodiesByteForByte) {
  std::string body(5 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes and the second shifts the pattern by one every 4096, so
  // a block that is lost, doubled or swapped shows up: byte 0 is 0, byte 4096 is 1.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  // Chunk sizes are written in hexadecimal without a prefix; the first chunk below is 5242892
  // bytes, or 50000c.
  auto hex = [](std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  // The loop below refers to the last entry by its index 3, so a new input placed before it means
  // changing that check as well.
  const std::string inputs[] = {
      kHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      kHead + "Transfer-Encoding: chunked\r\n\r\n" + hex(body.size() - 5) + "\r\n" +
          body.substr(0, body.size() - 5) + "\r\n5\r\n" + body.substr(body.size() - 5) +
          "\r\n0\r\n",
      kHead + "\r\n" + body,
      // A length larger than the body that follows must not be trusted.
      kHead + "Content-Length: 99999999999999\r\n\r\n" + body,
  };
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
      SCOPED_TRACE("input " + std::to_string(i) + ", pieces of " + std::to_string(piece));
      ScriptedSource source(inputs[i], piece);
      const HttpResponse response = ReadHttpResponse(source);
      // The announced length is far more than the 5 MiB that follow, so the input ends early and
      // the response must stay incomplete.
      if (i == 3) {
        EXPECT_FALSE(response.completed);
        continue;
      }
      ASSERT_TRUE(response.completed);
      // Compared as a plain truth value so that a mismatch does not print megabytes of binary
      // data.
      EXPECT_TRUE(response.body.view() == body);
    }
  }
}

// The limit applies to the body however it is framed: chunks count together, so 5 + 3 passes and 5
// + 4 does not. For a reply without a status line the CR LF of the first line counts too, making
// "bbbbbb\r\n" exactly 8. A length of 99 on a 304 does no harm because no body is read.
TEST(ReadHttpResponse, BodiesLongerThanTheLimitDoNotComplete) {
  constexpr std::size_t kLimit = 8;
  struct LimitCase {
    const char* name;
    std::string input;
    bool completed;
  };
  const std::string at_limit(kLimit, 'b');
  const std::string over = at_limit + "b";
  const LimitCase cases[] = {
      {"length at the limit", kHead + "Content-Length: 8\r\n\r\n" + at_limit, true},
      {"length over the limit", kHead + "Content-Length: 9\r\n\r\n" + over, false},
      {"chunks up to the limit",
       kHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nbbbbb\r\n3\r\nbbb\r\n0\r\n", true},
      {"chunks over the limit together",
       kHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nbbbbb\r\n4\r\nbbbb\r\n0\r\n", false},
      {"up to the close, at the limit", kHead + "\r\n" + at_limit, true},
      {"up to the close, over the limit", kHead + "\r\n" + over, false},
      {"no status line, at the limit", "bbbbbb\r\n", true},
      {"no status line, over the limit", "bbbbbb\r\nb", false},
      {"no status line longer than the limit", "bbbbbbbbb", false},
      {"no body for 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", true},
  };
  for (const LimitCase& c : cases) {
    for (const std::size_t piece : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      ScriptedSource source(c.input, piece);
      const HttpResponse response = ReadHttpResponse(source, kLimit);
      EXPECT_EQ(response.completed, c.completed);
      // One byte beyond the limit may be held, which is enough to tell a body of 9 from one of 8.
      EXPECT_LE(response.body.size(), kLimit + 1);
    }
  }
}

TEST(ReadHttpResponse, HoldsNoMoreThanTheLimitOfAnEndlessBody) {
  // Neither an announced length nor a body that goes on reserves room far
  // beyond the limit.
  const std::string endless(8 << 20, 'x');
  for (const std::string& input :
       {kHead + "\r\n" + endless, kHead + "Content-Length: 999999999999\r\n\r\n" + endless}) {
    ScriptedSource source(input, 1 << 16);
    const HttpResponse response = ReadHttpResponse(source, 1000);
    EXPECT_FALSE(response.completed);
    // Checks the capacity and not the size, since room reserved for an announced length would not
    // show in the size. With a limit of 1000, 64 KiB leaves space for a read buffer but not for
    // the 8 MiB sent.
    EXPECT_LE(response.body.capacity(), std::size_t{1} << 16);
  }
}

// The head alone (a proxy's reply to CONNECT): the same line rules and
// limits, no body read whatever the header says, and the bytes that came
// with the head beyond it counted.
TEST(ReadResponseHead, ReadsTheStatusLineAndHeaderBlockOnly) {
  struct HeadCase {
    std::string name;
    std::string input;
    bool completed;
    int status;
    std::size_t bytes_after;  // when read in one piece
  };
  // The value alone is as long as the whole block may be, so the name and the status line push the
  // head over the cap.
  const std::string big_header = "X: " + std::string(kMaxHeaderBlock, 'v') + "\r\n";
  const HeadCase cases[] = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", true, 200, 0},
      {"headers and a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nVia: p\r\n\r\n", true, 200,
       0},
      {"LF only", "HTTP/1.0 200 OK\n\n", true, 200, 0},
      {"CR only", "HTTP/1.0 200 OK\r\r", true, 200, 0},
      {"bytes after the head", "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01", true, 200, 3},
      {"407 with its page",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\nContent-Length: 4\r\n\r\npage",
       true, 407, 4},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\n\r\n", true,
       403, 0},
      {"no status line", "SSH-2.0-x\r\n\r\n", false, 0, 0},
      {"cut in the header block", "HTTP/1.1 200 OK\r\nVia: p\r\n", false, 200, 0},
      {"cut in the status line", "HTTP/1.1 200 OK", false, 0, 0},
      {"nothing", "", false, 0, 0},
      {"head over the cap", "HTTP/1.1 200 OK\r\n" + big_header + "\r\n", false, 200, 0},
  };
  for (const HeadCase& c : cases) {
    for (const std::size_t piece : kPieceSizes) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      // A stall after the input: a complete head must not wait for more.
      ScriptedSource source(c.input, piece, Status::kTimeout);
      const ResponseHead head = ReadResponseHead(source);
      EXPECT_EQ(head.completed, c.completed);
      // The status in rows that do not complete is not compared.
      if (c.completed) {
        EXPECT_EQ(head.status_code, c.status);
        // With smaller pieces, how many bytes beyond the head have already arrived depends on
        // where the pieces fall, so the count is fixed only when a single read delivers
        // everything.
        if (piece >= c.input.size()) {
          EXPECT_EQ(head.bytes_after, c.bytes_after);
        }
      }
    }
  }
}

// The lines are passed without their line ends and with continuations already joined. Among
// several lengths the last one that parses counts, so 5, x, 9 gives 9. The value
// 9223372036854775808 is 2 to the 63rd, one more than a signed 64-bit number can hold, and is
// treated like a length that is not a number.
TEST(DecideFraming, FollowsTheHeaderLinesWithoutAStream) {
  using Kind = Framing::Kind;
  struct FramingCase {
    const char* name;
    std::vector<std::string> headers;
    int status;
    Kind kind;
    std::uint64_t length = 0;
  };
  const FramingCase cases[] = {
      {"no framing header", {"Content-Type: text/plain"}, 200, Kind::kToEnd},
      {"a length", {"Content-Length: 12"}, 200, Kind::kLength, 12},
      {"a length with blanks and a plus", {"content-length:\t +7 "}, 200, Kind::kLength, 7},
      {"a length of zero", {"Content-Length: 0"}, 200, Kind::kLength, 0},
      {"the last numeric length counts",
       {"Content-Length: 5", "Content-Length: x", "Content-Length: 9"},
       200,
       Kind::kLength,
       9},
      {"a length that is not a number", {"Content-Length: 12a"}, 200, Kind::kToEnd},
      {"a length beyond 63 bits", {"Content-Length: 9223372036854775808"}, 200, Kind::kToEnd},
      {"chunked", {"Transfer-Encoding: chunked"}, 200, Kind::kChunked},
      {"chunked after a length",
       {"Content-Length: 3", "TRANSFER-ENCODING: gzip, Chunked"},
       200,
       Kind::kChunked},
      {"chunked before a length",
       {"transfer-encoding: chunked", "Content-Length: 3"},
       200,
       Kind::kChunked},
      {"another coding", {"Transfer-Encoding: gzip"}, 200, Kind::kToEnd},
      {"a name only at the start of the line", {"X-Content-Length: 4"}, 200, Kind::kToEnd},
      {"no body for 204", {"Content-Length: 4"}, 204, Kind::kNone},
      {"no body for 304", {"Transfer-Encoding: chunked"}, 304, Kind::kNone},
      {"a body for 404", {"Content-Length: 4"}, 404, Kind::kLength, 4},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Framing framing = DecideFraming(c.headers, c.status);
    EXPECT_EQ(framing.kind, c.kind);
    // The length has a meaning only for kLength, so the other kinds leave it unchecked.
    if (c.kind == Kind::kLength) {
      EXPECT_EQ(framing.length, c.length);
    }
  }
}

}  // namespace
}  // namespace fetch
