#pragma once
// Temporary folders and environment overrides that undo themselves.
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brumeau::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A disk that fills up part-way through a write: past `bytes`, a file's writes fail (EFBIG) as
// on a full disk, for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// What may stand at a path the program reads whole, in place of a regular file of a sane size.
enum class OddFile {
  Fifo,         // no writer: a plain open would wait for one for ever
  DevZeroLink,  // a symbolic link to /dev/zero: a plain read never ends
  Folder,
  Oversized,  // a regular file one byte past the reader's bound
};
inline constexpr OddFile ODD_FILES[] = {OddFile::Fifo, OddFile::DevZeroLink, OddFile::Folder,
                                        OddFile::Oversized};
const char* odd_file_name(OddFile kind);
// Puts one at `path`, its folder made first. The oversized file is sparse (`bound` + 1 bytes that
// take no room on disk).
void make_odd_file(const std::filesystem::path& path, OddFile kind, std::uintmax_t bound);

std::string read_file(const std::filesystem::path& path);
// The rights of the file at `path`, its link followed; a file that is not there fails the test.
mode_t mode_of(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace brumeau::test
