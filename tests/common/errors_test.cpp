/*
 * Checks the message formatter, the exception classes and the mapping from errno values to
 * messages. Other code and tests compare these messages as exact text, so the wording and the
 * number formats are part of the contract.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/sys_error.h"

namespace {

using common::Format;

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(Format("Invalid option at position %d: \"%s\"", {2, "x"}),
            "Invalid option at position 2: \"x\"");
  // The first value is 2^64 - 1 and would print as -1 if it were handled as signed.
  EXPECT_EQ(Format("Position/offset %d is larger than maximum supported %d.",
                   {std::uint64_t{18446744073709551615u}, std::int64_t{9223372036854775807}}),
            "Position/offset 18446744073709551615 is larger than maximum supported "
            "9223372036854775807.");
  // A placeholder without an argument stays in the text, and so does a percent sign with no letter
  // after it.
  EXPECT_EQ(Format("%s and %s", {"a"}), "a and %s");
  EXPECT_EQ(Format("100%", {}), "100%");
  EXPECT_EQ(Format("%s", {std::string("a\0b", 3)}), std::string("a\0b", 3));
}

TEST(Errors, CarryClassNameAndParentage) {
  try {
    // Caught through a base class, the object still reports the name of the class that was thrown.
    throw common::Edecompressionerror("data error");
  } catch (const common::EStreamError& e) {
    EXPECT_EQ(e.ClassName(), "Edecompressionerror");
    EXPECT_EQ(e.message(), "data error");
    EXPECT_NE(e.address(), 0u);
  }
  // Only a thrown exception carries an address; one made without being raised has zero.
  EXPECT_EQ(common::Exception::NotRaised("x").address(), 0u);
  EXPECT_EQ(common::EReadError().message(), "Stream read error");
  EXPECT_EQ(common::EWriteError().message(), "Stream write error");
  EXPECT_EQ(common::EOutOfMemory().message(), "Out of memory");
  // Binding to a const reference keeps the temporary alive until the end of the test.
  const common::Exception& as_base = common::EReadError();
  EXPECT_NE(dynamic_cast<const common::EFilerError*>(&as_base), nullptr);
}

TEST(SysError, InOutMessagesFollowTheTable) {
  struct Case {
    int err;
    const char* message;
  };
  // Several errno values share a message. One without an entry is shown by its number, padded to
  // three digits: EPERM is 1 and gives 001, not "Access denied".
  for (const Case& c : {Case{ENOENT, "File not found"},
                        Case{ENAMETOOLONG, "Invalid filename"},
                        Case{EMFILE, "Too many open files"},
                        Case{ENFILE, "Too many open files"},
                        Case{EACCES, "Access denied"},
                        Case{EROFS, "Access denied"},
                        Case{EISDIR, "Access denied"},
                        Case{ENOTDIR, "Access denied"},
                        Case{EBUSY, "Access denied"},
                        Case{EEXIST, "Access denied"},
                        Case{ENOTEMPTY, "Access denied"},
                        Case{EBADF, "Invalid file handle"},
                        Case{EIO, "Disk Full"},
                        Case{ENOSPC, "Disk Full"},
                        Case{EPIPE, "Disk Full"},
                        Case{EINTR, "Disk Full"},
                        Case{EAGAIN, "Disk Full"},
                        Case{ENOLCK, "Unknown Run-Time error : 037"},
                        Case{EPERM, "Unknown Run-Time error : 001"},
                        Case{EDOM, "Unknown Run-Time error : 033"}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(common::InOutErrorMessage(c.err), c.message);
  }
  // The system's own text is a separate lookup: the table above words the same EACCES as "Access
  // denied".
  EXPECT_EQ(common::ErrnoText(EACCES), "Permission denied");
}

}  // namespace
