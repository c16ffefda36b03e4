#include "unzip/unpack_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "common/durability.h"
#include "common/posix_file.h"
#include "unzip/member_rules.h"
#include "unzip/staging.h"

namespace unzip {

namespace {

constexpr std::string_view kHeader = "tavrik unpacking journal 1\n";
// What the writer gathers before each write.
constexpr std::size_t kBufferSize = 64 * 1024;
// Read at most this much of a journal: far more than the moves of any set
// the download cap admits need.
constexpr std::size_t kMaxJournal = std::size_t{1} << 30;

// Names hold any byte but NUL and "/": each is written as its length, ":"
// and its bytes.
void PutText(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void PutNumber(std::string& out, long long value) {
  out += ' ';
  out += std::to_string(value);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Char(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  template <typename T>
  bool Number(T& value) {
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), value);
    if (ec != std::errc() || end == text_.data() + pos_) return false;
    pos_ = static_cast<std::size_t>(end - text_.data());
    return true;
  }
  bool Text(std::string& value) {
    std::size_t size = 0;
    if (!Number(size) || !Char(':') || size > text_.size() - pos_) return false;
    value.assign(text_.substr(pos_, size));
    pos_ += size;
    return true;
  }
  bool SpaceNumber(auto& value) { return Char(' ') && Number(value); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A regular file, or a link that a staged file replaced.
bool IsRegular(const ConfinedDir& dir, std::string_view name, struct stat& st) {
  return dir.StatChild(name, st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// A directory the journal names, opened again below `root`: valid only
// while the name stays below it, as every path of the unpacking.
ConfinedDir OpenListed(const ConfinedDir& root, const std::string& dir) {
  return root.OpenDirBelow(dir);
}

void PutBack(const ConfinedDir& root, const Journal& journal) {
  // The directories open to their owner while the files go back: a mode a
  // member gave may have closed one.
  for (const Journal::Directory& listed : journal.directories) {
    const ConfinedDir dir = OpenListed(root, listed.dir);
    struct stat st;
    if (dir.valid() && dir.Stat(st) == 0 && st.st_uid == ::geteuid()) {
      dir.SetMode((st.st_mode & 07777) | 0700);
    }
  }
  for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it) {
    const ConfinedDir dir = OpenListed(root, it->dir);
    if (!dir.valid() || !IsPlainFileName(it->name)) continue;
    const std::string temp = TemporaryName(it->temp);
    const std::string backup = TemporaryName(it->backup);
    struct stat st;
    if (IsRegular(dir, backup, st)) {
      // The replaced file beside its place: back into it, unless it is still
      // at its place under a second name (a rename would then do nothing),
      // when the second name goes. Told apart by the staged file, not by the
      // two names' inodes, which some file systems number per name.
      struct stat at_place;
      if (dir.StatChild(it->name, at_place) == 0 && at_place.st_ino != it->inode) {
        dir.Remove(backup);
      } else {
        dir.Rename(backup, it->name);
      }
      if (IsRegular(dir, temp, st)) dir.Remove(temp);
    } else if (IsRegular(dir, temp, st)) {
      if (st.st_ino == it->inode) {
        dir.Remove(temp);  // not moved yet
      } else {
        dir.Rename(temp, it->name);  // swapped: the replaced file is here
      }
    } else if (IsRegular(dir, it->name, st) && st.st_ino == it->inode) {
      dir.Remove(it->name);  // a new file, moved into place
    }
  }
  for (const Journal::Link& link : journal.links) {
    const ConfinedDir dir = OpenListed(root, link.dir);
    struct stat st;
    if (dir.valid() && dir.StatChild(link.name, st) == 0 && S_ISLNK(st.st_mode)) {
      dir.Remove(link.name);
    }
  }
  // The deepest last: restoring a directory's dates after its entries.
  for (auto it = journal.directories.rbegin(); it != journal.directories.rend(); ++it) {
    const ConfinedDir dir = OpenListed(root, it->dir);
    if (!dir.valid()) continue;
    if (common::FlushesToDisk()) dir.Sync();
    dir.SetMode(it->mode);
    dir.SetTimes(it->times);
  }
}

void RemoveReplaced(const ConfinedDir& root, const Journal& journal) {
  for (const Journal::Move& move : journal.moves) {
    const ConfinedDir dir = OpenListed(root, move.dir);
    if (!dir.valid()) continue;
    for (const std::uint64_t bits : {move.temp, move.backup}) {
      const std::string name = TemporaryName(bits);
      struct stat st;
      if (IsRegular(dir, name, st)) RemoveEvenIfClosed(dir, name);
    }
  }
}

// Removes the staged files that a run killed before its moves were
// planned left anywhere below `root`: every regular file of the temporary
// name pattern but those the journal names, which PutBack has dealt with
// (a replaced file it could not put back stays under its name). Directories
// are entered as the unpacking reached them, never through a link; those of
// the pattern (a check's view) are the root's own sweep's.
void SweepStagedFiles(const ConfinedDir& root, const Journal& journal) {
  std::set<std::string> listed;
  for (const Journal::Move& move : journal.moves) {
    for (const std::uint64_t bits : {move.temp, move.backup}) {
      listed.insert(move.dir + TemporaryName(bits));
    }
  }
  std::vector<std::pair<std::string, ConfinedDir>> pending;
  pending.emplace_back("", root.Duplicate());
  while (!pending.empty()) {
    auto [path, dir] = std::move(pending.back());
    pending.pop_back();
    if (!dir.valid()) continue;
    std::vector<std::string> names;
    dir.ForEachEntry([&names](std::string_view name, unsigned char type) {
      if (type == DT_REG || type == DT_DIR || type == DT_UNKNOWN) names.emplace_back(name);
    });
    for (const std::string& name : names) {
      struct stat st;
      if (dir.StatChild(name, st) != 0) continue;
      if (S_ISDIR(st.st_mode) && !IsTemporaryName(name)) {
        pending.emplace_back(path + name + "/", dir.OpenChildDir(name));
      } else if (S_ISREG(st.st_mode) && IsTemporaryName(name) && listed.count(path + name) == 0) {
        RemoveEvenIfClosed(dir, name);
      }
    }
  }
}

bool ReadJournalFile(const ConfinedDir& root, std::string_view name, std::string& text) {
  const common::UniqueFd fd(root.OpenChild(name, O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::size_t size = std::min(static_cast<std::size_t>(st.st_size), kMaxJournal);
  text.resize(size);
  std::size_t done = 0;
  if (common::ReadFully(fd.get(), text.data(), size, done) != 0) return false;
  text.resize(done);
  return true;
}

}  // namespace

Journal ParseJournal(std::string_view text) {
  Journal journal;
  if (text.substr(0, kHeader.size()) != kHeader) return journal;
  Reader in(text.substr(kHeader.size()));
  while (!in.AtEnd()) {
    if (in.Char('D')) {
      Journal::Directory d;
      long long mode = 0;
      long long t[4] = {};
      if (!in.Char(' ') || !in.Text(d.dir) || !in.SpaceNumber(mode) || !in.SpaceNumber(t[0]) ||
          !in.SpaceNumber(t[1]) || !in.SpaceNumber(t[2]) || !in.SpaceNumber(t[3]) ||
          !in.Char('\n') || mode < 0 || mode > 07777) {
        break;
      }
      d.mode = static_cast<mode_t>(mode);
      d.times[0] = {static_cast<time_t>(t[0]), static_cast<long>(t[1])};
      d.times[1] = {static_cast<time_t>(t[2]), static_cast<long>(t[3])};
      journal.directories.push_back(std::move(d));
    } else if (in.Char('L')) {
      Journal::Link l;
      if (!in.Char(' ') || !in.Text(l.dir) || !in.Char(' ') || !in.Text(l.name) || !in.Char('\n')) {
        break;
      }
      journal.links.push_back(std::move(l));
    } else if (in.Char('M')) {
      Journal::Move m;
      if (!in.Char(' ') || !in.Text(m.dir) || !in.Char(' ') || !in.Text(m.name) ||
          !in.SpaceNumber(m.temp) || !in.SpaceNumber(m.backup) || !in.SpaceNumber(m.inode) ||
          !in.Char('\n')) {
        break;
      }
      journal.moves.push_back(std::move(m));
    } else {
      break;
    }
  }
  return journal;
}

JournalWriter::JournalWriter(const ConfinedDir& root)
    : root_(&root), fd_(root.OpenChild(kJournalName, O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
  buffer_ = kHeader;
}

void JournalWriter::Add(const Journal::Directory& d) {
  buffer_ += "D ";
  PutText(buffer_, d.dir);
  PutNumber(buffer_, static_cast<long long>(d.mode));
  for (const timespec& t : d.times) {
    PutNumber(buffer_, static_cast<long long>(t.tv_sec));
    PutNumber(buffer_, static_cast<long long>(t.tv_nsec));
  }
  buffer_ += '\n';
  Spill(false);
}

void JournalWriter::Add(const Journal::Link& l) {
  buffer_ += "L ";
  PutText(buffer_, l.dir);
  buffer_ += ' ';
  PutText(buffer_, l.name);
  buffer_ += '\n';
  Spill(false);
}

void JournalWriter::Add(const Journal::Move& m) {
  buffer_ += "M ";
  PutText(buffer_, m.dir);
  buffer_ += ' ';
  PutText(buffer_, m.name);
  for (const std::uint64_t value : {m.temp, m.backup, m.inode}) {
    buffer_ += ' ';
    buffer_ += std::to_string(value);
  }
  buffer_ += '\n';
  Spill(false);
}

void JournalWriter::Spill(bool all) {
  if (!all && buffer_.size() < kBufferSize) return;
  if (!failed_ && fd_.valid()) failed_ = common::WriteAll(fd_.get(), buffer_) != 0;
  buffer_.clear();
}

bool JournalWriter::Finish(common::UniqueFd& out) {
  Spill(true);
  if (!failed_ && fd_.valid()) {
    out = std::move(fd_);
    return true;
  }
  fd_.reset();
  root_->Remove(kJournalName);
  return false;
}

void ResolveJournal(const ConfinedDir& root) {
  std::string text;
  if (ReadJournalFile(root, kJournalName, text)) {
    const Journal journal = ParseJournal(text);
    PutBack(root, journal);
    // Made before the first staged file, the journal is there however early
    // the run was killed; what it does not list yet is found by name.
    SweepStagedFiles(root, journal);
    // The old set on the disk before the journal goes.
    if (common::FlushesToDisk()) root.Sync();
    root.Remove(kJournalName);
    // A finished unpacking's marker may be there too, from the run before.
    root.Remove(kJournalDoneName);
  } else if (ReadJournalFile(root, kJournalDoneName, text)) {
    RemoveReplaced(root, ParseJournal(text));
    root.Remove(kJournalDoneName);
  } else {
    return;
  }
  if (common::FlushesToDisk()) root.Sync();
}

}  // namespace unzip
