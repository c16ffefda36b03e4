// The checks of raised errors and of the reports that show them: one
// expectation helper for "this raises that", and one mask for the code
// addresses a report carries (they change from build to build).
#ifndef SUPPORT_ERROR_CHECKS_H_
#define SUPPORT_ERROR_CHECKS_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/errors.h"

namespace testing_support {

// Runs `f` and checks that it raises one of our errors, of the class named
// `class_name`, with exactly `message`. Any other exception fails the test
// as an uncaught one.
template <typename F>
void ExpectError(F&& f, std::string_view class_name, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error raised; expected " << class_name << ": " << message;
  } catch (const common::Exception& e) {
    EXPECT_EQ(e.ClassName(), class_name);
    EXPECT_EQ(e.message(), message);
  }
}

// `text` with the address in "Exception at XXXXXXXXXXXXXXXX" and in
// "$XXXXXXXXXXXXXXXX" (16 upper-case hexadecimal digits) replaced by
// "ADDRESS", except the all-zero address of a report made without raising.
std::string MaskAddresses(std::string text);

// The masked two-line report of a raised error.
std::string RaisedReport(const std::string& class_name, const std::string& message);

}  // namespace testing_support

#endif  // SUPPORT_ERROR_CHECKS_H_
