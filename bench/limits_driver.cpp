// Benchmark driver: the machine's floor for the parts of an unpacking, each
// on its own, so that the figures can be set beside what the whole job could
// take at best.
//
//   limits_driver decode ARCHIVE [MEMBER]
//     Decodes every member of ARCHIVE (or only the one named MEMBER) with the
//     program's own decoder into a sink that drops the bytes, on one thread;
//     CRC-32 as the unpacking checks it. Nothing is written.
//   limits_driver write LIST DIR [--flush] [--empty]
//     Writes the files that LIST names ("SIZE<TAB>PATH" lines, paths
//     relative to DIR, which is made when missing), each created, filled
//     with SIZE bytes and closed, with the directories they need, and
//     nothing decoded. --empty creates them with no data, the cost of the
//     files themselves. --flush also starts each file's write-back as soon
//     as it is written and, once all are, waits for every file's data
//     (fdatasync) on kFlushThreads threads at once, through the descriptors
//     still open from the writes, then for every directory's entries (fsync).
//
// Exit status 0, 2 on a failure (on stderr), 64 on a usage error.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/posix_file.h"
#include "common/sys_error.h"
#include "unzip/byte_source.h"
#include "unzip/inflate.h"
#include "unzip/zip_format.h"
#include "unzip/zip_records.h"

namespace {

constexpr std::size_t kFlushThreads = 32;
constexpr std::size_t kWriteBlock = 1 << 20;
constexpr std::size_t kReadAhead = 128 * 1024;

class Failure {
 public:
  explicit Failure(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void Fail(const std::string& what, int err) {
  throw Failure(what + ": " + common::ErrnoText(err));
}

class DropSink : public unzip::InflateSink {
 public:
  void Write(const unsigned char*, std::size_t size) override { bytes_ += size; }
  bool Restart() override {
    bytes_ = 0;
    return true;
  }

 private:
  std::uint64_t bytes_ = 0;
};

void Decode(const std::string& archive, const std::string* only) {
  unzip::FileByteSource file(archive);
  std::uint64_t directory = 0;
  std::vector<unzip::MemberRecord> members = unzip::ReadCentralDirectory(file, archive, &directory);
  const unzip::MemberRegions regions(members, directory, file.Size());
  // As the unpacking reads: the small records and members of a set of many
  // files from one window read ahead, not a read each.
  unzip::ReadAheadSource source(file, kReadAhead);
  unzip::Inflater inflater;
  DropSink sink;
  bool found = false;
  for (unzip::MemberRecord& member : members) {
    if (only != nullptr && member.name != *only) continue;
    found = true;
    const std::uint64_t data = unzip::ReadLocalHeader(source, member);
    if (member.method == unzip::kMethodStored) {
      // The unpacking copies stored data without a CRC-32 test: so here.
      for (std::uint64_t done = 0; done < member.compressed_size;) {
        const std::size_t chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>(member.compressed_size - done, unzip::Inflater::kBufferSize));
        unzip::ReadExactly(source, data + done, inflater.scratch(), chunk);
        sink.Write(inflater.scratch(), chunk);
        done += chunk;
      }
    } else if (inflater.Inflate(source, data, regions.LimitOf(member.local_header_offset),
                                member.compressed_size, member.crc32,
                                sink) != unzip::InflateResult::kCrcMatches) {
      throw Failure(member.name + ": the decoded data does not match its CRC-32");
    }
  }
  if (!found) throw Failure(*only + ": no such member");
}

struct Planned {
  std::uint64_t size = 0;
  std::string path;
};

std::vector<Planned> ReadList(const std::string& list) {
  std::ifstream in(list, std::ios::binary);
  if (!in) throw Failure(list + ": cannot be read");
  std::vector<Planned> files;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) {
      throw Failure(list + ": a line is not SIZE<TAB>PATH");
    }
    Planned file;
    for (const char c : std::string_view(line).substr(0, tab)) {
      if (c < '0' || c > '9') throw Failure(list + ": a size is not a number");
      file.size = file.size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    file.path = line.substr(tab + 1);
    files.push_back(std::move(file));
  }
  if (in.bad()) throw Failure(list + ": cannot be read");
  return files;
}

// Every directory that `path` needs below `dir`, made when missing.
void MakeParents(const std::string& dir, const std::string& path, std::set<std::string>& made) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = dir + "/" + path.substr(0, slash);
    if (!made.insert(parent).second) continue;
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) Fail(parent, errno);
  }
}

// A written file waiting for its flush: its descriptor where the limit on
// descriptors left room to keep it open, else only its path.
struct Written {
  common::UniqueFd fd;
  std::string path;
};

// Room for as many descriptors as files, where the system allows it.
std::size_t DescriptorRoom(std::size_t files) {
  constexpr rlim_t kSpare = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail("getrlimit", errno);
  const rlim_t wanted = static_cast<rlim_t>(files) + kSpare;
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted) raised.rlim_max = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur) {
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail("setrlimit", errno);
    }
  }
  return limit.rlim_cur > kSpare ? static_cast<std::size_t>(limit.rlim_cur - kSpare) : 0;
}

int WaitFor(int fd, bool data_only) {
  int rc = 0;
  while ((rc = data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0 && errno == EINTR) {
  }
  return rc != 0 ? errno : 0;
}

// Waits for every file's data on kFlushThreads threads at once, each taking
// the next file left; the first error number, or 0.
int SyncAll(std::vector<Written>& files) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      Written& file = files[i];
      if (!file.fd.valid()) {
        file.fd.reset(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.fd.valid()) {
          failed = errno;
          continue;
        }
      }
      int err = WaitFor(file.fd.get(), true);
      if (err == 0) err = file.fd.Close();
      if (err != 0) failed = err;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(kFlushThreads, files.size()); ++t) {
    threads.emplace_back(work);
  }
  for (std::thread& t : threads) t.join();
  return failed;
}

void SyncDirectory(const std::string& dir) {
  const common::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) Fail(dir, errno);
  if (const int err = WaitFor(fd.get(), false); err != 0) Fail(dir, err);
}

void WriteFiles(const std::string& list, const std::string& dir, bool flush, bool empty) {
  const std::vector<Planned> files = ReadList(list);
  std::string block(kWriteBlock, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail(dir, errno);
  std::set<std::string> made;
  std::vector<Written> written;
  const std::size_t room = flush ? DescriptorRoom(files.size()) : 0;
  for (const Planned& file : files) {
    MakeParents(dir, file.path, made);
    const std::string path = dir + "/" + file.path;
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) Fail(path, errno);
    for (std::uint64_t left = empty ? 0 : file.size; left > 0;) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kWriteBlock));
      const int err = common::WriteAll(fd.get(), std::string_view(block).substr(0, chunk));
      if (err != 0) Fail(path, err);
      left -= chunk;
    }
    if (flush) {
      // Only a start: its outcome is the fdatasync's to report.
      static_cast<void>(::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE));
      if (written.size() >= room) {
        if (const int err = fd.Close(); err != 0) Fail(path, err);
      }
      written.push_back({std::move(fd), path});
    } else if (const int err = fd.Close(); err != 0) {
      Fail(path, err);
    }
  }
  if (!flush) return;
  if (const int err = SyncAll(written); err != 0) Fail("fdatasync", err);
  made.insert(dir);
  for (const std::string& d : made) SyncDirectory(d);
}

int Usage() {
  std::fputs(
      "usage: limits_driver decode ARCHIVE [MEMBER]\n"
      "       limits_driver write LIST DIR [--flush] [--empty]\n",
      stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "decode" && (args.size() == 2 || args.size() == 3)) {
      Decode(args[1], args.size() == 3 ? &args[2] : nullptr);
      return 0;
    }
    if (!args.empty() && args[0] == "write" && args.size() >= 3) {
      bool flush = false;
      bool empty = false;
      for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--flush") {
          flush = true;
        } else if (args[i] == "--empty") {
          empty = true;
        } else {
          return Usage();
        }
      }
      WriteFiles(args[1], args[2], flush, empty);
      return 0;
    }
    return Usage();
  } catch (const common::Exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(e.ClassName().size()), e.ClassName().data(),
                 e.message().c_str());
  } catch (const Failure& e) {
    std::fprintf(stderr, "limits_driver: %s\n", e.text().c_str());
  }
  return 2;
}
