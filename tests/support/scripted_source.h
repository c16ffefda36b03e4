// A ByteInput that hands out canned bytes in pieces of a chosen size and
// then reports a chosen ending (end of connection, time-out or error).
#ifndef SUPPORT_SCRIPTED_SOURCE_H_
#define SUPPORT_SCRIPTED_SOURCE_H_

#include <algorithm>
#include <cstring>
#include <string>

#include "fetch/stream.h"

namespace testing_support {

class ScriptedSource : public fetch::ByteInput {
 public:
  using Status = fetch::ReadResult::Status;

  ScriptedSource(std::string bytes, std::size_t piece, Status ending = Status::kEnd)
      : bytes_(std::move(bytes)), piece_(piece), ending_(ending) {}

  fetch::ReadResult Read(char* buffer, std::size_t size) override {
    ++reads_;
    if (position_ == bytes_.size()) {
      ++reads_after_end_;
      return {ending_, 0};
    }
    const std::size_t n = std::min({piece_, size, bytes_.size() - position_});
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return {Status::kData, n};
  }

  std::size_t consumed() const { return position_; }
  int reads_after_end() const { return reads_after_end_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  Status ending_;
  std::size_t position_ = 0;
  int reads_ = 0;
  int reads_after_end_ = 0;
};

}  // namespace testing_support

#endif  // SUPPORT_SCRIPTED_SOURCE_H_
