#include "unzip/inflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "unzip/inflate_internal.h"

namespace unzip {

using internal::DecodeResult;
using internal::DecodeStatus;

struct Inflater::State {
  std::unique_ptr<unsigned char[]> in{new unsigned char[kBufferSize]};
  std::unique_ptr<unsigned char[]> out{new unsigned char[kBufferSize]};
  // About 100 KiB; kept on the heap and reused for every member.
  std::unique_ptr<inflate_state> isal{new inflate_state};
};

namespace {

// Feeds the decoders from the source, a buffer at a time, up to the limit.
// The first read is sized by the recorded compressed size, so that a small
// member costs one small read rather than a full buffer.
class InputFeed {
 public:
  InputFeed(ByteSource& source, std::uint64_t offset, std::uint64_t limit, std::uint64_t first_read,
            unsigned char* buffer)
      : source_(source),
        position_(offset),
        end_(std::min(limit, source.Size())),
        next_read_(first_read),
        buffer_(buffer) {}

  // Refills the buffer; returns the bytes now in it (0 at the end).
  std::size_t Refill() {
    const std::uint64_t left = end_ - std::min(position_, end_);
    const std::size_t want = static_cast<std::size_t>(
        std::min(left, std::clamp<std::uint64_t>(next_read_, 1, Inflater::kBufferSize)));
    next_read_ = Inflater::kBufferSize;
    const std::size_t got = source_.ReadAt(position_, buffer_, want);
    position_ += got;
    return got;
  }
  bool AtEnd() const { return position_ >= end_; }
  // How a decoder that needs more input at the end fails: the source itself
  // ends there, or the bytes after the limit are not this data's.
  DecodeStatus ShortStatus() const {
    return end_ < source_.Size() ? DecodeStatus::kPastLimit : DecodeStatus::kBufferError;
  }
  unsigned char* buffer() const { return buffer_; }

 private:
  ByteSource& source_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::uint64_t next_read_;
  unsigned char* buffer_;
};

// Writes decoded bytes, dropping the first `skip` of them (used when a sink
// that cannot restart already holds them).
class Output {
 public:
  Output(InflateSink& sink, std::uint64_t skip) : sink_(sink), skip_(skip) {}
  void Put(const unsigned char* data, std::size_t size) {
    written_ += size;
    if (skip_ >= size) {
      skip_ -= size;
      return;
    }
    data += skip_;
    size -= static_cast<std::size_t>(skip_);
    skip_ = 0;
    sink_.Write(data, size);
  }
  std::uint64_t written() const { return written_; }

 private:
  InflateSink& sink_;
  std::uint64_t skip_;
  std::uint64_t written_ = 0;
};

DecodeResult RunFast(Inflater::State& s, ByteSource& source, std::uint64_t offset,
                     std::uint64_t limit, std::uint64_t first_read, InflateSink& sink) {
  inflate_state& st = *s.isal;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept
  InputFeed feed(source, offset, limit, first_read, s.in.get());
  Output output(sink, 0);
  DecodeResult result;
  for (;;) {
    if (st.avail_in == 0 && !feed.AtEnd()) {
      st.avail_in = static_cast<std::uint32_t>(feed.Refill());
      st.next_in = feed.buffer();
    }
    st.next_out = s.out.get();
    st.avail_out = static_cast<std::uint32_t>(Inflater::kBufferSize);
    const int ret = isal_inflate(&st);
    const std::size_t produced = Inflater::kBufferSize - st.avail_out;
    if (produced > 0) output.Put(s.out.get(), produced);
    result.written = output.written();
    if (ret < 0) {
      result.status = DecodeStatus::kDataError;
      return result;
    }
    if (st.block_state == ISAL_BLOCK_FINISH) break;
    if (st.avail_in == 0 && feed.AtEnd() && produced == 0) {
      result.status = feed.ShortStatus();
      return result;
    }
  }
  result.crc = st.crc;
  return result;
}

// Releases a zlib stream on every path.
class ZStream {
 public:
  ZStream() {
    std::memset(&z_, 0, sizeof z_);
    // A negative window size selects raw deflate with a 32 KiB window.
    const int ret = inflateInit2(&z_, -MAX_WBITS);
    if (ret == Z_MEM_ERROR) throw common::EOutOfMemory();
    if (ret != Z_OK) throw common::Edecompressionerror(zError(ret));
  }
  ~ZStream() { inflateEnd(&z_); }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_;
};

DecodeResult RunReference(Inflater::State& s, ByteSource& source, std::uint64_t offset,
                          std::uint64_t limit, std::uint64_t skip, InflateSink& sink) {
  ZStream stream;
  z_stream& z = *stream.get();
  InputFeed feed(source, offset, limit, Inflater::kBufferSize, s.in.get());
  Output output(sink, skip);
  DecodeResult result;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    if (z.avail_in == 0 && !feed.AtEnd()) {
      z.avail_in = static_cast<uInt>(feed.Refill());
      z.next_in = feed.buffer();
    }
    z.next_out = s.out.get();
    z.avail_out = static_cast<uInt>(Inflater::kBufferSize);
    const int ret = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = Inflater::kBufferSize - z.avail_out;
    if (produced > 0) {
      crc = crc32(crc, s.out.get(), static_cast<uInt>(produced));
      output.Put(s.out.get(), produced);
    }
    result.written = output.written();
    if (ret == Z_STREAM_END) break;
    if (ret == Z_MEM_ERROR) throw common::EOutOfMemory();
    if (ret == Z_DATA_ERROR || ret == Z_STREAM_ERROR || ret == Z_NEED_DICT) {
      result.status = DecodeStatus::kDataError;
      return result;
    }
    // Z_BUF_ERROR, or Z_OK without progress: only more input would help.
    if (z.avail_in == 0 && feed.AtEnd() && (ret == Z_BUF_ERROR || produced == 0)) {
      result.status = feed.ShortStatus();
      return result;
    }
  }
  result.crc = static_cast<std::uint32_t>(crc);
  return result;
}

}  // namespace

Inflater::Inflater() : state_(std::make_unique<State>()) {}
Inflater::~Inflater() = default;

unsigned char* Inflater::scratch() { return state_->in.get(); }

InflateResult Inflater::Inflate(ByteSource& source, std::uint64_t offset, std::uint64_t limit,
                                std::uint64_t size_hint, std::uint32_t expected_crc,
                                InflateSink& sink) {
  // A little beyond the recorded size lets the decoder see the end of the
  // final block without a second read.
  const std::uint64_t first_read = std::max<std::uint64_t>(size_hint + 64, 4096);
  const DecodeResult fast = RunFast(*state_, source, offset, limit, first_read, sink);
  if (fast.status == DecodeStatus::kOk && fast.crc == expected_crc) {
    return InflateResult::kCrcMatches;
  }

  // The fast decoder is stricter in places than the reference one and has
  // no error texts of its own: the reference decoder decides.
  const std::uint64_t skip = sink.Restart() ? 0 : fast.written;
  const DecodeResult reference = RunReference(*state_, source, offset, limit, skip, sink);
  switch (reference.status) {
    case DecodeStatus::kDataError:
      throw common::Edecompressionerror(zError(Z_DATA_ERROR));
    case DecodeStatus::kBufferError:
      throw common::Edecompressionerror(zError(Z_BUF_ERROR));
    case DecodeStatus::kPastLimit:
      return InflateResult::kPastLimit;
    case DecodeStatus::kOk:
      break;
  }
  return reference.crc == expected_crc ? InflateResult::kCrcMatches : InflateResult::kCrcDiffers;
}

namespace internal {

DecodeResult DecodeFast(ByteSource& source, std::uint64_t offset, InflateSink& sink,
                        std::uint64_t limit) {
  Inflater::State state;
  return RunFast(state, source, offset, limit, Inflater::kBufferSize, sink);
}

DecodeResult DecodeReference(ByteSource& source, std::uint64_t offset, InflateSink& sink,
                             std::uint64_t limit) {
  Inflater::State state;
  return RunReference(state, source, offset, limit, 0, sink);
}

}  // namespace internal

}  // namespace unzip
