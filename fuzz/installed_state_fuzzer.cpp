// The state-file reader on arbitrary file content. The file is a memory file
// reached by path, so the real reader runs with its chunked reads; its two
// lines must equal a plain split of the whole content.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/installed_state.h"
#include "common/posix_file.h"

namespace {

// The line starting at `pos` and the position after its terminator.
std::string_view NextLine(std::string_view bytes, std::size_t& pos) {
  const std::size_t start = std::min(pos, bytes.size());
  std::size_t end = start;
  while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
  pos = end;
  if (pos < bytes.size()) {
    pos += (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n') ? 2 : 1;
  }
  return bytes.substr(start, end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  common::UniqueFd fd(::memfd_create("state", MFD_CLOEXEC));
  if (!fd.valid() || common::WriteAll(fd.get(), bytes) != 0) std::abort();
  const app::InstalledState state =
      app::ReadInstalledState("/proc/self/fd/" + std::to_string(fd.get()));
  std::size_t pos = 0;
  const std::string_view md5 = NextLine(bytes, pos);
  const std::string_view version = NextLine(bytes, pos);
  if (state.MD5 != md5 || state.DATVersion != version) std::abort();
  return 0;
}
