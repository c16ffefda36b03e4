/*
 * Tests the rule for base URLs by itself, through a table of URLs and expected answers, and then
 * the reading of two environment variables into settings, where a malformed value must throw. The
 * environment belongs to the whole process, so each settings test places its values with
 * ScopedVariable before calling app::ReadSiteSettings, and the destructors put the earlier values
 * back for the next test.
 */
#include "app/site_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "app/update_base_url.h"
#include "support/error_checks.h"

namespace {

using testing_support::ExpectError;

struct BaseUrlCase {
  const char* url;
  bool valid;
};

class IsBaseUrlTest : public testing::TestWithParam<BaseUrlCase> {};

TEST_P(IsBaseUrlTest, AcceptsOnlyTheFormOfTheBuiltInUrl) {
  // The URL is streamed as well, since a failure would otherwise show only two booleans and not
  // the row.
  EXPECT_EQ(app::IsBaseUrl(GetParam().url), GetParam().valid) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsBaseUrlTest,
    testing::Values(
        BaseUrlCase{"https://update.invalid/products/commonupdater2", true},
        BaseUrlCase{"http://mirror.example.internal/products/commonupdater2", true},
        BaseUrlCase{"https://mirror-1.example:8443/products/commonupdater2", true},
        BaseUrlCase{"https://127.0.0.1:1/p", true}, BaseUrlCase{"https://[::1]:443/p", true},
        BaseUrlCase{"https://[fe80::1%eth0]/p", false}, BaseUrlCase{"https://[::1]", true},
        BaseUrlCase{"https://mirror", true}, BaseUrlCase{"https://h/a-b_c.d~e%20/f", true},
        BaseUrlCase{"https://h/p:1@x", true},
        // Scheme: only the two the fetch speaks, in lower case.
        BaseUrlCase{"HTTPS://h/p", false}, BaseUrlCase{"ftp://h/p", false},
        BaseUrlCase{"https:/h/p", false}, BaseUrlCase{"h/p", false}, BaseUrlCase{"", false},
        // Host.
        BaseUrlCase{"https://", false}, BaseUrlCase{"https:///p", false},
        BaseUrlCase{"https://:443/p", false}, BaseUrlCase{"https://[]/p", false},
        BaseUrlCase{"https://[::1/p", false}, BaseUrlCase{"https://[::1]x/p", false},
        BaseUrlCase{"https://user:secret@h/p", false}, BaseUrlCase{"https://h_x/p", false},
        BaseUrlCase{"https://h\xc3\xa9/p", false},
        // Port: 1 to 65535, digits only.
        BaseUrlCase{"https://h:/p", false}, BaseUrlCase{"https://h:0/p", false},
        BaseUrlCase{"https://h:65535/p", true}, BaseUrlCase{"https://h:65536/p", false},
        BaseUrlCase{"https://h:000443/p", false}, BaseUrlCase{"https://h:44a/p", false},
        BaseUrlCase{"https://[::1]:/p", false}, BaseUrlCase{"https://h:1:2/p", false},
        // Path: no trailing "/", no blank, control byte, query, fragment or
        // byte beyond ASCII.
        BaseUrlCase{"https://h/", false}, BaseUrlCase{"https://h/p/", false},
        BaseUrlCase{"https://h/p q", false}, BaseUrlCase{"https://h/p\tq", false},
        BaseUrlCase{"https://h/p\nq", false}, BaseUrlCase{"https://h/p\x7f", false},
        BaseUrlCase{"https://h/p?q=1", false}, BaseUrlCase{"https://h/p#f", false},
        BaseUrlCase{"https://h/\xc3\xa9", false}));

TEST(IsBaseUrl, StopsAtAnEmbeddedNul) {
  EXPECT_FALSE(app::IsBaseUrl(std::string_view("https://h/p\0q", 13)));
}

// Sets or unsets one variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the variable is changed, since setenv and unsetenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    // A variable that was unset is removed again, not left empty, so later code sees the same
    // environment as before.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
  // object.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ReadSiteSettings, UnsetOrEmptyLeaveTheBuiltInUrlAndNoCheck) {
  // The first round removes both variables, the second sets them to empty text; both must give the
  // same settings.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedVariable base(app::kBaseUrlVariable, value);
    ScopedVariable verify(app::kVerifyMd5Variable, value);
    const app::SiteSettings settings = app::ReadSiteSettings();
    EXPECT_EQ(settings.base_url, app::UpdateBaseUrl());
    EXPECT_FALSE(settings.verify_md5);
  }
}

TEST(ReadSiteSettings, AnOverrideOfTheRightFormReplacesTheBuiltInUrl) {
  ScopedVariable base(app::kBaseUrlVariable, "http://[::1]:8080/mirror");
  // Unset so that a value inherited from the shell running the tests cannot make the reading
  // throw.
  ScopedVariable verify(app::kVerifyMd5Variable, std::nullopt);
  EXPECT_EQ(app::ReadSiteSettings().base_url, "http://[::1]:8080/mirror");
}

TEST(ReadSiteSettings, AnOverrideOfAnotherFormIsRefused) {
  // Well formed but for the trailing slash, which is enough to refuse it.
  ScopedVariable base(app::kBaseUrlVariable, "https://mirror.example/products/");
  ExpectError([] { app::ReadSiteSettings(); }, "Exception",
              "Invalid base URL in TAVRIK_UPDATE_BASE_URL: \"https://mirror.example/products/\"");
}

TEST(ReadSiteSettings, TheDownloadCheckIsOnForYesOffForNoAndRefusedOtherwise) {
  ScopedVariable base(app::kBaseUrlVariable, std::nullopt);
  {
    // Each value has its own block, so the previous one is undone before the next is set.
    ScopedVariable verify(app::kVerifyMd5Variable, "yes");
    EXPECT_TRUE(app::ReadSiteSettings().verify_md5);
  }
  {
    ScopedVariable verify(app::kVerifyMd5Variable, "no");
    EXPECT_FALSE(app::ReadSiteSettings().verify_md5);
  }
  // The match is exact: another letter case, a blank on either side or a common synonym throws
  // instead of counting as yes or no.
  for (const char* value : {"Yes", "YES", "1", "true", "on", "yes ", " no"}) {
    ScopedVariable verify(app::kVerifyMd5Variable, value);
    ExpectError(
        [] { app::ReadSiteSettings(); }, "Exception",
        "Invalid value of TAVRIK_UPDATE_VERIFY_MD5 (yes or no): \"" + std::string(value) + "\"");
  }
}

}  // namespace
