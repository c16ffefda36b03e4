// The byte-stream seam of the URL fetch: the response reader sees only a
// ByteInput; the fetch itself talks to a Stream (plain TCP or TLS). Reads
// wait a bounded time for the next piece; nothing here throws.
#ifndef FETCH_STREAM_H_
#define FETCH_STREAM_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace fetch {

struct ReadResult {
  enum class Status {
    kData,     // `count` > 0 bytes were stored
    kEnd,      // the peer closed the connection or reset it
    kTimeout,  // no data within the stream's time limit
    kError,    // any other failure (protocol error, local error)
  };
  Status status = Status::kError;
  std::size_t count = 0;
};

// Something the response can be read from.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Stores up to `size` (> 0) bytes at `buffer`. Returns as soon as some data
  // is there; waits at most the source's time limit for it.
  virtual ReadResult Read(char* buffer, std::size_t size) = 0;
};

// A connection: a ByteInput that can also send and be closed.
class Stream : public ByteInput {
 public:
  // Sends all of `data`, each wait for the peer bounded by the time limit.
  // Returns false when the connection failed or stalled.
  virtual bool WriteAll(std::string_view data) = 0;
  // Why the last WriteAll returned false, for the diagnostics; empty when
  // the stream cannot tell.
  virtual std::string WriteFailure() const { return {}; }
  // Ends the connection (over TLS after the close-notify alert). Idempotent;
  // the destructor closes too.
  virtual void Close() = 0;
};

}  // namespace fetch

#endif  // FETCH_STREAM_H_
