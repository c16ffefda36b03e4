// For measuring only: installs flushes that do nothing in the benchmark's
// builds (the unpacking alone, and the whole program as the no-flush
// floor), so that the same work can be timed without the disk's waits.
// A static initializer, because the floor build runs the shipped main;
// it runs before main, so before any thread or file. Never part of the
// shipped program.
#include "common/durability.h"

namespace {

void NoWriteBack(int) {}
int NoSync(int) { return 0; }

constexpr common::FlushPolicy kNoFlushes = {NoWriteBack, NoSync, NoSync, false};

[[maybe_unused]] const bool installed = [] {
  common::UseFlushPolicy(kNoFlushes);
  return true;
}();

}  // namespace
