/*
 * Builds error texts from the raising address as zero-padded hex, the class name and the message,
 * and leaves the writing to the caller.
 */
#include "app/error_report.h"

#include <cinttypes>
#include <cstdio>

#include "common/errors.h"
#include "common/program_texts.h"

namespace app {

namespace {

std::string Address(std::uintptr_t address) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%016" PRIXPTR, address);
  return buffer;
}

}  // namespace

std::string FormatErrorReport(const common::Exception& error) {
  std::string text = std::string(common::kReportHead) + Address(error.address()) + ": ";
  text.append(error.ClassName());
  text += ":\n";
  text += error.message();
  // The text never is empty here: with an empty message its last byte is the LF above, so the
  // second line becomes a single ".".
  if (text.back() != '.') text += '.';
  // Cutting comes after the full stop is added, so a report over the limit can lose it.
  if (text.size() > kErrorReportLimit) text.resize(kErrorReportLimit);
  return text;
}

std::string FormatUnhandledErrorReport(const common::Exception& error) {
  const std::string address = Address(error.address());
  std::string text = "An unhandled exception occurred at $" + address + ":\n";
  text.append(error.ClassName());
  text += ": " + error.message() + "\n";
  // The raising address is the one frame every error records.
  text += "  $" + address + "\n\n";
  return text;
}

}  // namespace app
