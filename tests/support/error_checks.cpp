#include "support/error_checks.h"

namespace testing_support {

namespace {

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Masks the address that starts at `at` when it is one: exactly 16 digits,
// not all of them zero.
void MaskAt(std::string& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && IsUpperHex(text[end])) ++end;
  if (end - at != 16 || text.compare(at, 16, "0000000000000000") == 0) return;
  text.replace(at, 16, "ADDRESS");
}

}  // namespace

std::string MaskAddresses(std::string text) {
  for (const std::string_view head : {std::string_view("Exception at "), std::string_view("$")}) {
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      MaskAt(text, at + head.size());
    }
  }
  return text;
}

std::string RaisedReport(const std::string& class_name, const std::string& message) {
  return "Exception at ADDRESS: " + class_name + ":\n" + message + "\n";
}

}  // namespace testing_support
