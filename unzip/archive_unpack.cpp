#include "unzip/archive_unpack.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "unzip/byte_source.h"
#include "unzip/confined_path.h"
#include "unzip/decode_pool.h"
#include "unzip/dos_time.h"
#include "unzip/inflate.h"
#include "unzip/member_rules.h"
#include "unzip/member_writer.h"
#include "unzip/unpack_journal.h"
#include "unzip/zip_format.h"
#include "unzip/zip_records.h"

namespace unzip {

namespace {

// The longest target a symbolic link can have; a longer one cannot be made.
constexpr std::size_t kMaxLinkTarget = PATH_MAX - 1;
// Reads of the members' records and data below this size are served from
// one window read ahead.
constexpr std::size_t kReadAhead = 128 * 1024;

// Threads decoding members side by side: enough to keep ahead of the main
// thread and of the disk, few enough to leave the machine's other work
// room.
constexpr std::size_t kDecodeThreads = 4;
// The most members handed over at once.
constexpr std::size_t kDecodeBatch = 16;
// A member whose data decodes to this much has its writes on a thread of
// their own: beside the decoding, they shorten the longest member's time,
// which bounds the whole.
constexpr std::uint64_t kWriteBehindFrom = std::uint64_t{16} << 20;

constexpr std::string_view kOverlapReason = "its data overlaps another member's.";

// Collects a link's target; keeps no more than one byte beyond the limit
// however much the data decodes to.
class TargetSink : public InflateSink {
 public:
  void Write(const unsigned char* data, std::size_t size) override {
    const std::size_t room = kMaxLinkTarget + 1 - std::min(target_.size(), kMaxLinkTarget + 1);
    target_.append(reinterpret_cast<const char*>(data), std::min(size, room));
  }
  bool Restart() override {
    target_.clear();
    return true;
  }
  const std::string& target() const { return target_; }
  bool too_long() const { return target_.size() > kMaxLinkTarget; }

 private:
  std::string target_;
};

void CheckMethod(const MemberRecord& member) {
  if (member.method != kMethodStored && member.method != kMethodDeflated) {
    throw common::EZipError(
        common::Format("Unsupported compression format %d", {unsigned{member.method}}));
  }
}

void CopyStored(ByteSource& source, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
                InflateSink& sink) {
  // Checked before the first byte is copied, so a truncated archive writes
  // nothing for the member.
  if (offset > source.Size() || size > source.Size() - offset) throw common::EReadError();
  while (size > 0) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, Inflater::kBufferSize));
    ReadExactly(source, offset, buffer, chunk);
    sink.Write(buffer, chunk);
    offset += chunk;
    size -= chunk;
  }
}

void DecodeData(ByteSource& source, Inflater& inflater, const MemberRecord& member,
                std::uint64_t data_offset, std::uint64_t limit, InflateSink& sink) {
  CheckMethod(member);
  if (member.method == kMethodStored) {
    // Stored data gets no CRC-32 test.
    CopyStored(source, data_offset, member.compressed_size, inflater.scratch(), sink);
    return;
  }
  switch (
      inflater.Inflate(source, data_offset, limit, member.compressed_size, member.crc32, sink)) {
    case InflateResult::kCrcMatches:
      return;
    case InflateResult::kCrcDiffers:
      throw common::EZipError(
          common::Format("Invalid CRC checksum while unzipping %s.", {member.name}));
    case InflateResult::kPastLimit:
      throw RefusedMember(member.name, kOverlapReason);
  }
}

// Whether what the local header shows of the member's data already lies
// beyond `limit`, the end of its region: where the data starts and, for
// stored data, where it ends. Stored data that runs past the end of the
// archive is left to the copy's read error.
bool LeavesItsRegion(const MemberRecord& member, MemberKind kind, std::uint64_t data_offset,
                     std::uint64_t limit, std::uint64_t archive_size) {
  if (data_offset > limit) return true;
  if (kind == MemberKind::kDirectory || member.method != kMethodStored) return false;
  const std::uint64_t size = member.compressed_size;
  return size <= archive_size - data_offset && size > limit - data_offset;
}

// A member's data decoded into its pending staged file, on a thread of
// the pool: reads the archive by offset, writes only its own descriptor.
class MemberDataJob : public DecodeJob {
 public:
  MemberDataJob(ByteSource& archive, const MemberRecord& member, std::uint64_t data_offset,
                std::uint64_t limit, PendingFile file, const std::function<void()>& between_writes)
      : archive_(archive),
        member_(member),
        data_offset_(data_offset),
        limit_(limit),
        // On a thread of the pool (none to call back), a large member's
        // writes go on beside its decoding. The recorded size only guides.
        sink_(std::move(file), between_writes,
              !between_writes && member.uncompressed_size >= kWriteBehindFrom) {}

  void Run(Inflater& inflater) override {
    DecodeData(archive_, inflater, member_, data_offset_, limit_, sink_);
    sink_.Finish();
  }

 private:
  ByteSource& archive_;
  MemberRecord member_;
  std::uint64_t data_offset_;
  std::uint64_t limit_;
  PendingFileSink sink_;
};

// Thrown where a member cannot go on before the members before it are known
// good, and one of them failed: that failure is the one reported.
struct EarlierMemberFailed {};

// Where the members are unpacked: the main thread's reads and writer, the
// pool that decodes the members' files and the plain source its jobs read.
struct Extraction {
  ByteSource& archive;      // read ahead; the main thread's only
  ByteSource& data_source;  // read by offset, from any thread
  const MemberRegions& regions;
  Inflater& inflater;
  MemberWriter& writer;
  DosClock& clock;
  DecodePool& pool;
};

void ExtractMember(Extraction& x, std::size_t index, MemberRecord& member) {
  ByteSource& archive = x.archive;
  const MemberRegions& regions = x.regions;
  Inflater& inflater = x.inflater;
  MemberWriter& writer = x.writer;
  DosClock& clock = x.clock;
  const std::uint64_t data_offset = ReadLocalHeader(archive, member);
  const std::uint64_t limit = regions.LimitOf(member.local_header_offset);
  const std::string& name = member.name;
  if ((member.flags & kFlagEncrypted) != 0) {
    throw RefusedMember(name, "encryption is not supported.");
  }
  if ((member.flags & kFlagPatchData) != 0) {
    throw RefusedMember(name, "Patch sets are not supported.");
  }
  // A NUL would silently shorten the path; ".." would leave outputDir.
  if (HasNul(name)) throw RefusedMember(name, "its name holds a NUL byte.");
  if (IsUnsafeName(name)) throw RefusedMember(name, "its name leads outside the output directory.");
  // The validation pass saw the central name; the local one is the name used.
  if (NamesOwnFile(name, writer.own_files())) throw RefusedMember(name, kOwnFileReason);

  // A member that reads another's bytes would let a small archive be
  // unpacked over and over; refused before anything is opened for it. Data
  // that is decoded past the limit is refused by DecodeData.
  const MemberKind kind = KindOf(member.host, member.attributes, name);
  if (LeavesItsRegion(member, kind, data_offset, limit, archive.Size())) {
    throw RefusedMember(name, kOverlapReason);
  }

  switch (kind) {
    case MemberKind::kSymlink: {
      TargetSink sink;
      DecodeData(archive, inflater, member, data_offset, limit, sink);
      const std::string& target = sink.target();
      if (HasNul(target)) throw RefusedMember(name, "its link target holds a NUL byte.");
      if (IsUnsafeLinkTarget(target)) {
        throw RefusedMember(name, "its link target leads outside the output directory.");
      }
      if (!sink.too_long()) writer.MakeSymlink(name, target);
      return;
    }
    case MemberKind::kDirectory:
      writer.MakeDirectory(name, clock(member.dos_date, member.dos_time),
                           ModeOf(member.host, member.attributes));
      return;
    case MemberKind::kFile: {
      // Tested first, so an unsupported method leaves the output untouched.
      CheckMethod(member);
      const std::optional<mode_t> mode = ModeOf(member.host, member.attributes);
      const std::unique_ptr<OutputFile> out = writer.OpenFile(name, mode);
      const std::time_t mtime = clock(member.dos_date, member.dos_time);
      std::optional<PendingFile> pending = out->StageBeforeData(mtime, mode);
      if (!pending) {
        // A pipe or a device is written in place, which nothing puts back:
        // only once every member before it is known good.
        x.pool.Wait();
        if (x.pool.failed()) throw EarlierMemberFailed();
        DecodeData(archive, inflater, member, data_offset, limit, *out);
        out->Commit(mtime, mode);
        return;
      }
      // Without threads the data is written here, a stop acted on between
      // writes as for any file written on this thread.
      std::function<void()> between_writes;
      if (x.pool.threads() == 0) between_writes = [&writer] { writer.CheckStop(); };
      x.pool.Add(index,
                 std::make_unique<MemberDataJob>(x.data_source, member, data_offset, limit,
                                                 std::move(*pending), std::move(between_writes)),
                 member.compressed_size);
      return;
    }
  }
}

// The threads that decode the members' files beside the main thread: a
// few, the main thread staying busy with the tree; none on a single
// processor, where they would only take turns with it.
std::size_t DecodeThreads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors <= 1 ? 0 : std::min<std::size_t>(kDecodeThreads, processors);
}

// Members handed to a decoding thread together: one wake-up for many small
// members, where the descriptor limit leaves room for the descriptors of
// their files (one per member queued or being decoded: a few batches per
// thread and the one being gathered), beside the directories that the
// writer and the staging keep open and the flushes' descriptors.
std::size_t DecodeBatch(std::size_t threads) {
  constexpr rlim_t kReserved = 256;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur == RLIM_INFINITY) return kDecodeBatch;
  if (limit.rlim_cur <= kReserved) return 1;
  const std::size_t in_flight = 3 * threads + 1;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur - kReserved) / in_flight,
                                 1, kDecodeBatch);
}

// The faults found from the central directory alone: a member that would
// replace one of the caller's files, and members sharing their bytes (a few
// bytes of archive unpacked over and over).
void ValidateMembers(const std::vector<MemberRecord>& members,
                     const std::vector<std::string>& own_files) {
  for (const MemberRecord& member : members) {
    if (NamesOwnFile(member.name, own_files)) throw RefusedMember(member.name, kOwnFileReason);
  }
  const std::size_t overlapping = FindOverlappingMember(members);
  if (overlapping != kNoMember) {
    throw RefusedMember(members[overlapping].name, kOverlapReason);
  }
}

}  // namespace

void UnpackArchive(const std::string& archive_path, const std::string& output_dir,
                   const std::vector<std::string>& own_files) {
  if (archive_path.empty()) throw common::EZipError("No archive filename for examine operation.");
  {
    // The validation pass reads the whole directory and writes nothing, so
    // that every fault of the directory structures, and every member the
    // central directory alone shows to be refused, is raised before anything
    // is written. The extraction pass then opens and reads the archive again
    // on its own: each pass holds the archive open only while it runs.
    FileByteSource archive(archive_path);
    ValidateMembers(ReadCentralDirectory(archive, archive_path), own_files);
  }
  FileByteSource file(archive_path);
  std::uint64_t directory_offset = 0;
  std::vector<MemberRecord> members = ReadCentralDirectory(file, archive_path, &directory_offset);
  const MemberRegions regions(members, directory_offset, file.Size());
  // Small members lie back to back: one read serves the local headers and
  // data of many.
  ReadAheadSource archive(file, kReadAhead);
  ResolveInterruptedUnpacking(output_dir);
  MemberWriter writer(output_dir, own_files);
  Inflater inflater;
  DosClock clock;
  // Destroyed before the writer: no job writes on once the writer puts
  // everything back.
  const std::size_t threads = DecodeThreads();
  DecodePool pool(
      threads, inflater, [&writer] { writer.CheckStop(); }, DecodeBatch(threads));
  Extraction extraction{archive, file, regions, inflater, writer, clock, pool};
  // The members' failures are reported as the members written in turn would
  // meet them: the earliest member's, whether the main thread met it or a
  // thread decoding that member's data.
  std::exception_ptr failure;
  std::size_t failed_member = 0;
  for (std::size_t i = 0; i < members.size() && !pool.failed(); ++i) {
    writer.CheckStop();
    try {
      ExtractMember(extraction, i, members[i]);
    } catch (const EarlierMemberFailed&) {
      break;
    } catch (...) {
      failure = std::current_exception();
      failed_member = i;
      break;
    }
    // What the staging needs of it, it keeps: the name's memory goes now, so
    // that a set of many members holds each name once.
    std::string().swap(members[i].name);
  }
  pool.Wait();
  if (auto decoded = pool.TakeFirstFailure()) {
    if (!failure || decoded->first < failed_member) failure = decoded->second;
  }
  if (failure) std::rethrow_exception(failure);
  members = std::vector<MemberRecord>();
  writer.Commit();
}

void ResolveInterruptedUnpacking(const std::string& output_dir) {
  const ConfinedDir root = ConfinedDir::OpenCallerPath(output_dir, false);
  if (root.valid()) ResolveJournal(root);
}

}  // namespace unzip
