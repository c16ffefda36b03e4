// The program's error classes. The class name is part of what the user sees
// in an error report, so every class reports its own name; the parentage
// mirrors the one callers catch by. Nothing here formats or prints a report.
#ifndef COMMON_ERRORS_H_
#define COMMON_ERRORS_H_

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// Base of every error the program raises. Each object remembers a code
// address inside the function that raised it (shown in the error report);
// an error made only to be reported, never raised, has address 0.
class Exception : public std::exception {
 public:
  [[gnu::noinline]] explicit Exception(std::string message)
      : Exception(std::move(message), __builtin_return_address(0)) {}
  ~Exception() override = default;

  // An error that is reported without being raised (address 0).
  static Exception NotRaised(std::string message) { return Exception(std::move(message), nullptr); }

  virtual std::string_view ClassName() const { return "Exception"; }
  const std::string& message() const { return message_; }
  std::uintptr_t address() const { return address_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // What the system said beyond the message ("cannot write x.zip: No space
  // left on device"), for the diagnostics channel only: never part of the
  // report. Empty when there is nothing more to say.
  const std::string& cause() const { return cause_; }
  void set_cause(std::string cause) { cause_ = std::move(cause); }

 protected:
  Exception(std::string message, const void* raised_at)
      : message_(std::move(message)), address_(reinterpret_cast<std::uintptr_t>(raised_at)) {}

 private:
  std::string message_;
  std::uintptr_t address_;
  std::string cause_;
};

// `error` with `cause` set, for a throw expression.
template <typename Error>
Error WithCause(Error error, std::string cause) {
  error.set_cause(std::move(cause));
  return error;
}

// Each class below records, in its public constructor, the address of the
// code that constructed it; the protected constructors pass that address up.
class EInOutError : public Exception {
 public:
  [[gnu::noinline]] explicit EInOutError(std::string m)
      : Exception(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EInOutError"; }
};

class EOutOfMemory : public Exception {
 public:
  [[gnu::noinline]] EOutOfMemory() : Exception("Out of memory", __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EOutOfMemory"; }
};

class EStreamError : public Exception {
 public:
  [[gnu::noinline]] explicit EStreamError(std::string m)
      : Exception(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EStreamError"; }

 protected:
  EStreamError(std::string m, const void* at) : Exception(std::move(m), at) {}
};

class EFOpenError : public EStreamError {
 public:
  [[gnu::noinline]] explicit EFOpenError(std::string m)
      : EStreamError(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EFOpenError"; }
};

class EFCreateError : public EStreamError {
 public:
  [[gnu::noinline]] explicit EFCreateError(std::string m)
      : EStreamError(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EFCreateError"; }
};

class EFilerError : public EStreamError {
 public:
  [[gnu::noinline]] explicit EFilerError(std::string m)
      : EStreamError(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EFilerError"; }

 protected:
  EFilerError(std::string m, const void* at) : EStreamError(std::move(m), at) {}
};

class EReadError : public EFilerError {
 public:
  [[gnu::noinline]] explicit EReadError(std::string m = "Stream read error")
      : EFilerError(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EReadError"; }
};

class EWriteError : public EFilerError {
 public:
  [[gnu::noinline]] explicit EWriteError(std::string m = "Stream write error")
      : EFilerError(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EWriteError"; }
};

class EZipError : public Exception {
 public:
  [[gnu::noinline]] explicit EZipError(std::string m)
      : Exception(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "EZipError"; }
};

class Ezliberror : public EStreamError {
 public:
  [[gnu::noinline]] explicit Ezliberror(std::string m)
      : EStreamError(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "Ezliberror"; }

 protected:
  Ezliberror(std::string m, const void* at) : EStreamError(std::move(m), at) {}
};

class Edecompressionerror : public Ezliberror {
 public:
  [[gnu::noinline]] explicit Edecompressionerror(std::string m)
      : Ezliberror(std::move(m), __builtin_return_address(0)) {}
  std::string_view ClassName() const override { return "Edecompressionerror"; }
};

// One value for a message placeholder: a byte string or a number.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}                   // NOLINT: implicit on purpose
  FormatArg(const std::string& text) : text_(text) {}                 // NOLINT
  FormatArg(const char* text) : text_(text) {}                        // NOLINT
  FormatArg(std::int64_t number) : text_(std::to_string(number)) {}   // NOLINT
  FormatArg(std::uint64_t number) : text_(std::to_string(number)) {}  // NOLINT
  FormatArg(int number) : text_(std::to_string(number)) {}            // NOLINT
  FormatArg(unsigned number) : text_(std::to_string(number)) {}       // NOLINT
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Fills a message template: each "%s" or "%d" takes the next argument, in
// order (numbers in decimal). Placeholders beyond the arguments stay as they
// are. Every message with placeholders goes through here, so the templates
// themselves can be compared word for word in tests.
std::string Format(std::string_view pattern, std::initializer_list<FormatArg> args);

// EFOpenError "Unable to open file \"<path>\"": an archive that cannot be
// opened for reading. The unpacking raises it, and so does the installation
// for a stale archive that it could neither remove nor replace. Without the
// system's reason, unlike the index that cannot be read
// (app/update_index.cpp): each reader keeps its own text.
EFOpenError UnableToOpenFile(const std::string& path);

}  // namespace common

#endif  // COMMON_ERRORS_H_
