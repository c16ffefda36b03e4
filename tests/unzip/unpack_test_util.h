// Shared helpers of the unpacking tests: failure checks and member makers.
#ifndef TESTS_TRANSFER_UNPACK_TEST_UTIL_H_
#define TESTS_TRANSFER_UNPACK_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/errors.h"
#include "support/zip_builder.h"

namespace testing_support {

// Runs `f` and checks that it raises an error of class `class_name` with
// exactly `message`.
template <typename F>
void ExpectError(F f, std::string_view class_name, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error raised; expected " << class_name << ": " << message;
  } catch (const common::Exception& e) {
    EXPECT_EQ(e.ClassName(), class_name);
    EXPECT_EQ(e.message(), message);
  }
}

inline ZipMember FileMember(const std::string& name, const std::string& content,
                            std::uint16_t method = 8) {
  ZipMember m;
  m.name = name;
  m.content = content;
  m.method = method;
  m.external_attributes = UnixAttributes(0100644);
  return m;
}

inline ZipMember DirMember(const std::string& name) {
  ZipMember m;
  m.name = name;
  m.method = 0;
  m.external_attributes = UnixAttributes(040755);
  return m;
}

inline ZipMember LinkMember(const std::string& name, const std::string& target,
                            std::uint16_t method = 0) {
  ZipMember m;
  m.name = name;
  m.content = target;
  m.method = method;
  m.external_attributes = UnixAttributes(0120777);
  return m;
}

}  // namespace testing_support

#endif  // TESTS_TRANSFER_UNPACK_TEST_UTIL_H_
