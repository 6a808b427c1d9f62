#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp.h"

namespace brumeau {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;

// A umask of its own, so that "0666 less the umask" is a known value.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(027); }
  void TearDown() override { ::umask(old_umask_); }

  // In a folder that does not exist yet: the writer makes it.
  fs::path target() const { return dir.path() / "a/b/file"; }
  fs::path temporary() const { return target().string() + ".tmp"; }
  void old_file(mode_t mode, std::string_view bytes = "old contents") const {
    fs::create_directories(target().parent_path());
    test::write_file(target(), bytes);
    ASSERT_EQ(::chmod(target().c_str(), mode), 0);
  }

  test::TempDir dir;

 private:
  mode_t old_umask_ = 0;
};

struct RightsCase {
  const char* name;
  Replace replace;
  std::optional<mode_t> mode;      // asked for
  std::optional<mode_t> old_mode;  // an old file stands there with these rights
  mode_t expected;
};

class WriteRights : public WriteTest, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(WriteRights, EndWithTheRightsAskedForAndTheWholeBytes) {
  const RightsCase& c = GetParam();
  if (c.old_mode) old_file(*c.old_mode);
  auto written = write_whole_file(target(), "nouveau contenu", c.replace, c.mode);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read_file(target()), "nouveau contenu");
  EXPECT_EQ(mode_of(target()), c.expected);
  EXPECT_FALSE(fs::exists(temporary()));
}

constexpr Replace IN_PLACE = Replace::InPlace;
constexpr Replace ATOMIC = Replace::Atomically;
constexpr std::nullopt_t ITS_OWN = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Files, WriteRights,
    ::testing::Values(RightsCase{"NewInPlace", IN_PLACE, ITS_OWN, std::nullopt, 0640},
                      RightsCase{"NewAtomically", ATOMIC, ITS_OWN, std::nullopt, 0640},
                      RightsCase{"OldKeptInPlace", IN_PLACE, ITS_OWN, 0604, 0604},
                      RightsCase{"OldKeptAtomically", ATOMIC, ITS_OWN, 0604, 0604},
                      RightsCase{"SecretNewInPlace", IN_PLACE, 0600, std::nullopt, 0600},
                      RightsCase{"SecretNarrowedInPlace", IN_PLACE, 0600, 0644, 0600},
                      RightsCase{"SecretNewAtomically", ATOMIC, 0600, std::nullopt, 0600},
                      RightsCase{"SecretNarrowedAtomically", ATOMIC, 0600, 0644, 0600}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  Replace replace;
  // Puts the obstacle in place; the old file already stands at the target.
  std::function<void(const fs::path& target)> arrange;
  std::string error;
  bool old_kept;
};

class WriteFailure : public WriteTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailure, GivesTheSystemsErrorAndLeavesNoTemporaryFile) {
  const FailureCase& c = GetParam();
  old_file(0644);
  c.arrange(target());
  std::expected<void, std::string> written;
  {
    // A full disk part-way: the old file is 12 bytes, the new one cannot pass 20.
    test::FileSizeLimit limit(20);
    written = write_whole_file(target(), std::string(4096, 'x'), c.replace);
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), c.error);
  if (c.old_kept) {
    EXPECT_EQ(read_file(target()), "old contents");
  }
  EXPECT_FALSE(fs::is_regular_file(temporary()));
}

void nothing(const fs::path&) {}

INSTANTIATE_TEST_SUITE_P(
    Files, WriteFailure,
    ::testing::Values(FailureCase{"FullDiskAtomically", Replace::Atomically, nothing,
                                  "File too large (os error 27)", true},
                      // Rewritten where it stands, the old file is gone once the write starts.
                      FailureCase{"FullDiskInPlace", Replace::InPlace, nothing,
                                  "File too large (os error 27)", false},
                      FailureCase{"LinkAtTheTemporaryName", Replace::Atomically,
                                  [](const fs::path& target) {
                                    fs::create_symlink(target.parent_path() / "elsewhere",
                                                       target.string() + ".tmp");
                                  },
                                  "Too many levels of symbolic links (os error 40)", true},
                      FailureCase{"FolderAtTheTemporaryName", Replace::Atomically,
                                  [](const fs::path& target) {
                                    fs::create_directories(target.string() + ".tmp/x");
                                  },
                                  "Is a directory (os error 21)", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteTest, ALinkIsFollowedInPlaceAndReplacedAtomically) {
  fs::create_directories(target().parent_path());
  const fs::path real = dir.path() / "real";
  test::write_file(real, "cible");
  fs::create_symlink(real, target());

  ASSERT_TRUE(write_whole_file(target(), "suivi", IN_PLACE).has_value());
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_EQ(read_file(real), "suivi");

  ASSERT_TRUE(write_whole_file(target(), "remplacé", ATOMIC).has_value());
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(read_file(target()), "remplacé");
  EXPECT_EQ(read_file(real), "suivi");
}

TEST_F(WriteTest, AFileWhereTheFolderShouldBeFailsTheWrite) {
  fs::create_directories(dir.path() / "a");
  test::write_file(dir.path() / "a/b", "not a folder");
  for (Replace replace : {IN_PLACE, ATOMIC}) {
    auto written = write_whole_file(target(), "x", replace);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  }
  EXPECT_EQ(read_file(dir.path() / "a/b"), "not a folder");
}

// ---------------------------------------------------------------------------------------------
// Whole-file reads

// The errno of a failed read, 0 for a success.
int error_of(const std::expected<std::string, int>& read) { return read ? 0 : read.error(); }

TEST(ReadWholeFile, ReadsOnlyRegularFilesWithinTheBound) {
  test::TempDir dir;
  constexpr std::size_t BOUND = 100'000;
  const fs::path path = dir.path() / "file";
  struct Case {
    test::OddFile kind;
    int error;
  };
  // Each returns at once: none is opened in a way that waits, none is read past the bound.
  for (const Case& c :
       {Case{test::OddFile::Fifo, EINVAL}, Case{test::OddFile::DevZeroLink, EINVAL},
        Case{test::OddFile::Folder, EISDIR}, Case{test::OddFile::Oversized, EFBIG}}) {
    SCOPED_TRACE(test::odd_file_name(c.kind));
    fs::remove_all(path);
    test::make_odd_file(path, c.kind, BOUND);
    auto read = read_whole_file(path, BOUND);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }

  // A link to a FIFO is no better than the FIFO.
  fs::remove_all(path);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "fifo", path);
  EXPECT_EQ(error_of(read_whole_file(path, BOUND)), EINVAL);

  // Exactly the bound is within it, a link to a file is followed.
  fs::remove_all(path);
  const std::string whole(BOUND, 'x');
  test::write_file(dir.path() / "real", whole);
  fs::create_symlink(dir.path() / "real", path);
  EXPECT_EQ(read_whole_file(path, BOUND).value_or("<failed>"), whole);
  EXPECT_EQ(error_of(read_whole_file(path, BOUND - 1)), EFBIG);
  EXPECT_EQ(error_of(read_whole_file(dir.path() / "missing", BOUND)), ENOENT);
  EXPECT_EQ(error_of(read_whole_file(dir.path() / "real/below", BOUND)), ENOTDIR);
}

TEST(ReadWholeFile, FileWithoutASizeIsStillBounded) {
  // The system's own files report no size: only the read finds out how long they are.
  auto whole = read_whole_file("/proc/self/maps", 1 << 24);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_GT(whole->size(), 10u);
  EXPECT_EQ(error_of(read_whole_file("/proc/self/maps", 10)), EFBIG);
}

}  // namespace
}  // namespace brumeau
