/*
 * Scoped helpers for tests: a mkdtemp folder removed on destruction, an environment variable
 * restored on destruction, and a lowered soft RLIMIT_FSIZE with SIGXFSZ ignored, so writes past it
 * fail instead of killing the process. The free functions make the odd files a reader must refuse,
 * and read, write and inspect files.
 */
#include "support/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brumeau::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brumeau-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so pattern then holds the
  // created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders read-only on purpose; give the rights back before removing them.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each folder gets its rights back before the iterator steps into it, so read-only folders can
    // still be listed and emptied; files need no change, since removing a file depends on the
    // rights of its folder. The error_code overloads keep the destructor from throwing.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Saved before the change, so destruction puts back the old value, or unsets the variable if it
  // had none.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  getrlimit(RLIMIT_FSIZE, &old_);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process,
  // and this is done before the limit is lowered.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_;
  // Only the soft limit changes; the hard limit is kept from old_.
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, old_handler_);
}

const char* odd_file_name(OddFile kind) {
  switch (kind) {
    case OddFile::Fifo:
      return "FIFO";
    case OddFile::DevZeroLink:
      return "link to /dev/zero";
    case OddFile::Folder:
      return "folder";
    case OddFile::Oversized:
      return "oversized file";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void make_odd_file(const std::filesystem::path& path, OddFile kind, std::uintmax_t bound) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case OddFile::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
      break;
    case OddFile::DevZeroLink:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case OddFile::Folder:
      std::filesystem::create_directory(path);
      break;
    case OddFile::Oversized:
      write_file(path, "");
      // Resizing an empty file leaves a sparse file; with bound 1024 the file is 1025 bytes long.
      std::filesystem::resize_file(path, bound + 1);
      break;
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing file leaves the stream unopened, so nothing is copied and the result is empty, which
  // is how question() and image() report a run without one.
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so st_mode
  // 0100644 gives 0644. If stat fails, st stays zeroed and 0 is returned after the test failure is
  // recorded.
  return st.st_mode & 07777;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // trunc replaces any earlier content, and binary mode keeps the bytes as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace brumeau::test
