#include "fetch/http_response.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "fetch/http_response_internal.h"

namespace fetch {
namespace {

// Pieces read from the source; body bytes bypass this window when they can.
constexpr std::size_t kWindowSize = 64 * 1024;

enum class Got { kOk, kEnd, kFail };

// Digits with an optional "+", fitting in a signed 64-bit integer.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> ParseHex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = common::HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    if (value > (static_cast<std::uint64_t>(INT64_MAX) >> 4)) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool IsStatusLine(std::string_view line) {
  return common::EqualsIgnoringAsciiCase(line.substr(0, 5), "HTTP/");
}

// The number after the first space, up to the next space; 0 when that is not
// a (reasonably sized) number.
int StatusCode(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view code = line.substr(space + 1);
  code = code.substr(0, code.find(' '));
  if (code.empty() || code.size() > 9) return 0;
  int value = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

Framing DecideFraming(const std::vector<std::string>& headers, int status_code) {
  if (status_code == 204 || status_code == 304) return {Framing::Kind::kNone, 0};
  bool chunked = false;
  std::optional<std::uint64_t> length;
  for (const std::string& header : headers) {
    const std::string upper = common::AsciiUpperCopy(header);
    const std::string_view value =
        common::TrimControlAndSpace(std::string_view(upper).substr(upper.find(':') + 1));
    if (upper.starts_with("CONTENT-LENGTH:")) {
      if (const auto parsed = ParseDecimal(value)) length = parsed;
    } else if (upper.starts_with("TRANSFER-ENCODING:")) {
      if (value.find("CHUNKED") != std::string_view::npos) chunked = true;
    }
  }
  if (chunked) return {Framing::Kind::kChunked, 0};
  if (length) return {Framing::Kind::kLength, *length};
  return {Framing::Kind::kToEnd, 0};
}

namespace {

class ResponseReader {
 public:
  ResponseReader(ByteInput& source, std::size_t max_body)
      : source_(source), window_(new char[kWindowSize]), max_body_(max_body) {}

  HttpResponse Read(BodySink& body);
  ResponseHead ReadHead();
  // Why the response that Read() did not complete stopped short.
  HttpResponse::Stop StopReason() const;

 private:
  enum class StatusLine {
    kRead,     // the final response's status line; the header block follows
    kMissing,  // the line read is the first of a reply without any header
    kFailed,   // the exchange cannot complete
  };

  // Skips empty lines and interim 100 responses up to the final status line.
  StatusLine ReadStatusLine(std::string& line, int& status_code);
  // The header lines up to the empty one, continuation lines joined to the
  // line they continue. False when the block does not end properly.
  bool ReadHeaderBlock(std::vector<std::string>& headers);
  // One line of the status line and header block, within what is left of
  // kMaxHeaderBlock.
  Got ReadHeaderLine(std::string& line);
  bool ReadBody(const Framing& framing, BodySink& body);

  // Next line, without its ending. kEnd: the connection ended first (`line`
  // holds what came before the end). kFail: timeout, error, or longer than
  // `limit`.
  Got ReadLine(std::string& line, std::size_t limit);
  // Appends exactly `count` bytes to `body`.
  bool ReadExact(BodySink& body, std::uint64_t count);
  // Appends everything up to the end of the connection.
  bool ReadToEnd(BodySink& body);
  bool ReadChunked(BodySink& body);
  // Passes `bytes` on to the body, counting them.
  void Deliver(BodySink& body, std::string_view bytes) {
    body.Append(bytes);
    body_size_ += bytes.size();
  }
  // Refills the empty window.
  Got Fill();
  // Drops the second half of a two-byte line ending once the next byte is
  // known; a line ending never waits for a byte that may not come.
  Got SettleLineEnd();

  // A read from the source, its outcome kept for the reason of a failure.
  ReadResult ReadSource(char* buffer, std::size_t size) {
    const ReadResult r = source_.Read(buffer, size);
    last_status_ = r.status;
    return r;
  }
  // False, for a limit that was passed.
  bool TooLong() {
    too_long_ = true;
    return false;
  }

  ByteInput& source_;
  std::unique_ptr<char[]> window_;
  const std::size_t max_body_;  // a longer body fails the exchange
  std::size_t header_budget_ = kMaxHeaderBlock;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  char pending_skip_ = 0;  // '\n' after a CR, '\r' after an LF, else 0
  bool ended_ = false;     // the source has reported its end; never ask again
  ReadResult::Status last_status_ = ReadResult::Status::kData;
  bool too_long_ = false;      // a limit was passed
  std::size_t body_size_ = 0;  // bytes passed to the body so far
};

HttpResponse::Stop ResponseReader::StopReason() const {
  if (too_long_) return HttpResponse::Stop::kTooLong;
  switch (last_status_) {
    case ReadResult::Status::kTimeout:
      return HttpResponse::Stop::kTimeout;
    case ReadResult::Status::kError:
      return HttpResponse::Stop::kError;
    case ReadResult::Status::kData:
    case ReadResult::Status::kEnd:
      break;
  }
  return HttpResponse::Stop::kEnded;
}

Got ResponseReader::Fill() {
  if (ended_) return Got::kEnd;
  const ReadResult r = ReadSource(window_.get(), kWindowSize);
  begin_ = 0;
  end_ = 0;
  switch (r.status) {
    case ReadResult::Status::kData:
      end_ = std::min(r.count, kWindowSize);
      return Got::kOk;
    case ReadResult::Status::kEnd:
      ended_ = true;
      return Got::kEnd;
    case ReadResult::Status::kTimeout:
    case ReadResult::Status::kError:
      break;
  }
  return Got::kFail;
}

Got ResponseReader::SettleLineEnd() {
  if (pending_skip_ == 0) return Got::kOk;
  if (begin_ == end_) {
    const Got got = Fill();
    if (got != Got::kOk) return got;
  }
  if (window_[begin_] == pending_skip_) ++begin_;
  pending_skip_ = 0;
  return Got::kOk;
}

Got ResponseReader::ReadLine(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    if (const Got got = SettleLineEnd(); got != Got::kOk) return got;
    if (begin_ == end_) {
      if (const Got got = Fill(); got != Got::kOk) return got;
    }
    const char* start = window_.get() + begin_;
    const char* stop = window_.get() + end_;
    const char* found = std::find_if(start, stop, [](char c) { return c == '\r' || c == '\n'; });
    const auto taken = static_cast<std::size_t>(found - start);
    if (taken > limit - line.size()) {
      too_long_ = true;
      return Got::kFail;
    }
    line.append(start, taken);
    begin_ += taken;
    if (found != stop) {
      ++begin_;
      pending_skip_ = *found == '\r' ? '\n' : '\r';
      return Got::kOk;
    }
  }
}

bool ResponseReader::ReadExact(BodySink& body, std::uint64_t count) {
  if (count == 0) return true;
  if (body_size_ > max_body_ || count > max_body_ - body_size_) return TooLong();
  if (SettleLineEnd() != Got::kOk) return false;
  const std::size_t buffered = std::min<std::uint64_t>(count, end_ - begin_);
  Deliver(body, {window_.get() + begin_, buffered});
  begin_ += buffered;
  count -= buffered;
  if (count > 0 && ended_) return false;
  while (count > 0) {
    // Straight into the body: no copy through the window.
    const std::span<char> room =
        body.Room(static_cast<std::size_t>(std::min<std::uint64_t>(count, kWindowSize)));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, room.size()));
    const ReadResult r = ReadSource(room.data(), want);
    if (r.status != ReadResult::Status::kData) return false;
    const std::size_t got = std::min(r.count, want);
    body.Commit(got);
    body_size_ += got;
    count -= got;
  }
  return true;
}

bool ResponseReader::ReadToEnd(BodySink& body) {
  switch (SettleLineEnd()) {
    case Got::kOk:
      break;
    case Got::kEnd:
      return true;
    case Got::kFail:
      return false;
  }
  if (end_ - begin_ > max_body_ - body_size_) return TooLong();
  Deliver(body, {window_.get() + begin_, end_ - begin_});
  begin_ = end_;
  if (ended_) return true;
  for (;;) {
    // Up to one byte beyond the limit: enough to know the body is too long,
    // and no room is taken for more.
    const std::size_t left = max_body_ - body_size_;
    const std::size_t allowed = left < kWindowSize ? left + 1 : kWindowSize;
    const std::span<char> room = body.Room(allowed);
    const std::size_t want = left < room.size() ? left + 1 : room.size();
    const ReadResult r = ReadSource(room.data(), want);
    switch (r.status) {
      case ReadResult::Status::kData: {
        const std::size_t got = std::min(r.count, want);
        body.Commit(got);
        body_size_ += got;
        if (body_size_ > max_body_) return TooLong();
        break;
      }
      case ReadResult::Status::kEnd:
        return true;
      case ReadResult::Status::kTimeout:
      case ReadResult::Status::kError:
        return false;
    }
  }
}

bool ResponseReader::ReadChunked(BodySink& body) {
  std::string line;
  for (;;) {
    do {
      if (ReadLine(line, kMaxHeaderLine) != Got::kOk) return false;
    } while (line.empty());
    std::string_view size_text = line;
    size_text = size_text.substr(0, size_text.find(';'));
    size_text = size_text.substr(0, size_text.find(' '));
    const std::optional<std::uint64_t> size = ParseHex(common::TrimControlAndSpace(size_text));
    // A size that is zero or not a number ends the body; trailers stay unread.
    if (!size || *size == 0) return true;
    if (!ReadExact(body, *size)) return false;
  }
}

Got ResponseReader::ReadHeaderLine(std::string& line) {
  const Got got = ReadLine(line, std::min(kMaxHeaderLine, header_budget_));
  if (got == Got::kOk) {
    if (line.size() >= header_budget_) {
      too_long_ = true;
      return Got::kFail;
    }
    header_budget_ -= line.size() + 1;
  }
  return got;
}

ResponseReader::StatusLine ResponseReader::ReadStatusLine(std::string& line, int& status_code) {
  for (;;) {
    do {
      const Got got = ReadHeaderLine(line);
      if (got == Got::kFail) return StatusLine::kFailed;
      if (got == Got::kEnd) {
        // A first line cut off by the end of the connection is still the
        // start of a reply that has no header; a status line is not enough.
        if (line.empty() || IsStatusLine(line)) return StatusLine::kFailed;
        return StatusLine::kMissing;
      }
    } while (line.empty());
    if (!IsStatusLine(line)) return StatusLine::kMissing;
    status_code = StatusCode(line);
    if (status_code != 100) return StatusLine::kRead;
  }
}

bool ResponseReader::ReadHeaderBlock(std::vector<std::string>& headers) {
  std::string line;
  for (;;) {
    if (ReadHeaderLine(line) != Got::kOk) return false;
    if (line.empty()) return true;
    const char first = line.front();
    if (first == ' ' || first == '\t' || first == '"' || first == ':' || first == '=') {
      if (headers.empty()) continue;
      std::replace(line.begin(), line.end(), '\t', ' ');
      headers.back() += ' ';
      headers.back() += common::TrimControlAndSpace(line);
    } else {
      headers.push_back(std::move(line));
      line.clear();
    }
  }
}

bool ResponseReader::ReadBody(const Framing& framing, BodySink& body) {
  switch (framing.kind) {
    case Framing::Kind::kNone:
      return true;
    case Framing::Kind::kChunked:
      return ReadChunked(body);
    case Framing::Kind::kLength:
      if (framing.length > max_body_) return TooLong();
      body.Expect(framing.length);
      return ReadExact(body, framing.length);
    case Framing::Kind::kToEnd:
      break;
  }
  return ReadToEnd(body);
}

HttpResponse ResponseReader::Read(BodySink& body) {
  HttpResponse response;
  std::string line;
  switch (ReadStatusLine(line, response.status_code)) {
    case StatusLine::kFailed:
      return response;
    case StatusLine::kMissing:
      // No header at all: the reply is the body, up to the end.
      response.in_body = true;
      if (line.size() + 2 > max_body_) {
        too_long_ = true;
        return response;
      }
      Deliver(body, line);
      Deliver(body, "\r\n");
      response.completed = ReadToEnd(body);
      return response;
    case StatusLine::kRead:
      break;
  }
  std::vector<std::string> headers;
  if (!ReadHeaderBlock(headers)) return response;
  response.in_body = true;
  response.completed = ReadBody(DecideFraming(headers, response.status_code), body);
  return response;
}

ResponseHead ResponseReader::ReadHead() {
  ResponseHead head;
  std::string line;
  if (ReadStatusLine(line, head.status_code) != StatusLine::kRead) return head;
  std::vector<std::string> headers;
  if (!ReadHeaderBlock(headers)) return head;
  head.completed = true;
  // The second half of the last line ending, when it came with the rest, is
  // part of the head; nothing is waited for.
  if (pending_skip_ != 0 && begin_ < end_ && window_[begin_] == pending_skip_) ++begin_;
  pending_skip_ = 0;
  head.bytes_after = end_ - begin_;
  return head;
}

}  // namespace

HttpResponse ReadHttpResponse(ByteInput& source, BodySink& body, std::size_t max_body) {
  ResponseReader reader(source, max_body);
  HttpResponse response = reader.Read(body);
  if (!response.completed) response.stop = reader.StopReason();
  return response;
}

HttpResponse ReadHttpResponse(ByteInput& source, std::size_t max_body) {
  ByteBuffer body;
  MemoryBodySink sink(body);
  HttpResponse response = ReadHttpResponse(source, sink, max_body);
  response.body = std::move(body);
  return response;
}

ResponseHead ReadResponseHead(ByteInput& source) {
  // No body is read, so no body limit applies.
  return ResponseReader(source, 0).ReadHead();
}

}  // namespace fetch
