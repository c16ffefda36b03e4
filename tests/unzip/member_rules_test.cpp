/*
 * Checks the rules that judge an archive member by its name and attributes alone: whether it means
 * the output directory itself, which component comes first, whether it hits one of the program's
 * own files, and which mode it gets. Each test runs a table through the functions concerned. The
 * list of own names is handed in by the caller, so an empty list leaves ordinary names free.
 */
#include "unzip/member_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using unzip::AddressesOutputDir;
using unzip::FirstComponent;
using unzip::ModeOf;
using unzip::NamesOwnFile;

TEST(MemberRules, OnlyDotAndEmptyComponentsAddressTheOutputDirectory) {
  struct Case {
    std::string name;
    bool output_dir;
    std::string first;
  };
  // Slashes and "." components in front are skipped, so "./a/b" starts with "a", but ".." is kept
  // as a component like other names. The explicit lengths in the last row keep its NUL byte, which
  // counts as a name and not as an empty component.
  const std::vector<Case> cases = {
      {"", true, ""},          {"/", true, ""},
      {"//", true, ""},        {".", true, ""},
      {"./", true, ""},        {"./.", true, ""},
      {"/./", true, ""},       {"a", false, "a"},
      {"./a/b", false, "a"},   {"...", false, "..."},
      {".../f", false, "..."}, {".../", false, "..."},
      {"./../", false, ".."},  {"..x/", false, "..x"},
      {".a", false, ".a"},     {std::string("\0/", 2), false, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddressesOutputDir(c.name), c.output_dir);
    EXPECT_EQ(FirstComponent(c.name), c.first);
  }
}

TEST(MemberRules, AnyPathWhoseEntryBelowTheOutputDirectoryIsAnOwnFileIsOne) {
  const std::vector<std::string> own = {"tavrik-update", "tavrik.conf", "avvdat.ini"};
  struct Case {
    std::string name;
    bool own;
  };
  // A listed name counts only as the first component, in full and in the same case, whatever
  // follows it. The ".tavrik-" names with twelve hex digits count at deeper levels too.
  const std::vector<Case> cases = {
      {"tavrik.conf", true},
      {"./tavrik.conf", true},
      {"/tavrik.conf", true},
      {"avvdat.ini/", true},
      {"avvdat.ini/x", true},
      {".//avvdat.ini/./x", true},
      {"tavrik-update", true},
      {"sub/tavrik.conf", false},
      {"tavrik.conf.bak", false},
      {"Tavrik.conf", false},
      {"tavrik", false},
      {"", false},
      {"./", false},
      {"avvscan.dat", false},
      {"sub/.tavrik-0123456789ab", true},
      {".tavrik-0123456789ab/x", true},
      {"a/.tavrik-0123456789ab/", true},
      {"sub/.tavrik-0123456789abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamesOwnFile(c.name, own), c.own);
  }
  EXPECT_FALSE(NamesOwnFile("tavrik.conf", {}));
}

TEST(MemberRules, AFileOfTheProgramsOwnIsAnOwnNameInTheOutputDirectory) {
  const std::vector<std::string> own = {"tavrik-update", "tavrik.conf", "avvdat.ini"};
  struct Case {
    std::string name;
    bool in_output_dir;
    bool own;
  };
  // Here the name is one component and the flag tells where it lies. Listed names need the flag,
  // the ".tavrik-" names do not, but those must have exactly twelve lower-case hex digits: eleven,
  // thirteen, a "g" or capitals do not match. Length 12 keeps a NUL behind the eleven letters of
  // "tavrik.conf", which makes it another name.
  const std::vector<Case> cases = {
      {"tavrik.conf", true, true},
      {"avvdat.ini", true, true},
      {"tavrik-update", true, true},
      {"tavrik.conf", false, false},
      {"tavrik.conf.bak", true, false},
      {"Tavrik.conf", true, false},
      {"tavrik", true, false},
      {"", true, false},
      {".", true, false},
      {"avvscan.dat", true, false},
      {std::string("tavrik.conf\0", 12), true, false},
      {".tavrik-0123456789ab", true, true},
      {".tavrik-0123456789ab", false, true},
      {".tavrik-000000000000", false, true},
      {".tavrik-0123456789AB", false, false},
      {".tavrik-0123456789a", false, false},
      {".tavrik-0123456789abc", false, false},
      {"tavrik-0123456789ab", false, false},
      {".tavrik-0123456789ag", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.in_output_dir ? " in the output directory" : " below it"));
    EXPECT_EQ(unzip::IsOwnFile(c.name, c.in_output_dir, own), c.own);
  }
  EXPECT_FALSE(unzip::IsOwnFile("tavrik.conf", true, {}));
}

TEST(MemberRules, NoModeFromAnArchiveLetsGroupOrOthersWrite) {
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    mode_t mode;
  };
  // The write bits of group and others are cleared and the other permission bits stay: 0777
  // becomes 0755 and 0772 becomes 0750. Bits above 0777 go as well, so 0107777 also gives 0755.
  const std::vector<Case> cases = {
      {3, 0100777, 0755}, {3, 0100666, 0644},  {3, 0107777, 0755}, {3, 040777, 0755},
      {3, 0100620, 0600}, {19, 0100772, 0750}, {3, 0100700, 0700}, {0, 0x20, 0744},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(ModeOf(c.host, c.attributes), c.mode);
  }
}

}  // namespace
