// For measuring only: the program's flushes as no-ops, linked in place of
// common/durability.cpp into the benchmark's builds, so that the no-flush
// floor and the unpacking alone can be timed. Never part of the shipped
// program.
#include "common/durability.h"

namespace common {

void StartWriteBack(int) {}
bool FlushesToDisk() { return false; }
int SyncFileData(int) { return 0; }
int SyncFile(int) { return 0; }

}  // namespace common
