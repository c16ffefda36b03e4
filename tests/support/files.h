// Whole-file helpers for tests. They throw std::runtime_error on failure.
#ifndef SUPPORT_FILES_H_
#define SUPPORT_FILES_H_

#include <string>

namespace testing_support {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// True when something (even a dangling link) exists at `path`.
bool Exists(const std::string& path);
// Leaves a Unix socket's file at `path` (no process listens on it).
void MakeSocketFile(const std::string& path);

}  // namespace testing_support

#endif  // SUPPORT_FILES_H_
