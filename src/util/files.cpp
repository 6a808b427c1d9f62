#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "util/fd.h"
#include "util/syserr.h"

namespace brumeau {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  // The descriptor's own type: the path may have been swapped since the open.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  // A file may grow while it is read, or report no size at all (those under /proc): the bound
  // holds for what is read, one byte past it telling that it is too large.
  for (;;) {
    const std::size_t left = max_bytes - bytes.size();
    ssize_t n = ::read(fd.get(), buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > max_bytes) return std::unexpected(EFBIG);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return bytes;
}

namespace {

std::unexpected<std::string> last_error() { return std::unexpected(system_error_text(errno)); }

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                                std::string_view bytes,
                                                std::optional<mode_t> mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666)));
  if (!fd) return last_error();
  // Best effort: a file the system will not narrow (another owner's, a file system without
  // rights) is still the file the user gave us, and its bytes still go in.
  if (mode) (void)::fchmod(fd.get(), *mode);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::close(fd.release()) != 0) return last_error();
  return {};
}

std::expected<void, std::string> write_beside(const std::filesystem::path& temporary,
                                              std::string_view bytes, std::optional<mode_t> mode) {
  // Never through a link someone left at the temporary name.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     mode.value_or(0666)));
  if (!fd) return last_error();
  // Unlike a file rewritten in place, the new file has none of the old one's rights: a mode that
  // cannot be given would leave the replacement wider or narrower than asked.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return last_error();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // The rename must never put a file in place whose bytes are not on disk yet.
  if (::fsync(fd.get()) != 0) return last_error();
  if (::close(fd.release()) != 0) return last_error();
  return {};
}

std::expected<void, std::string> replace_atomically(const std::filesystem::path& path,
                                                    std::string_view bytes,
                                                    std::optional<mode_t> mode) {
  if (!mode) {
    // The replacement keeps the rights the user gave the old file, as rewriting it would.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  auto written = write_beside(temporary, bytes, mode);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = last_error();
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes, Replace replace,
                                                  std::optional<mode_t> mode) {
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  if (replace == Replace::Atomically) return replace_atomically(path, bytes, mode);
  return write_in_place(path, bytes, mode);
}

}  // namespace brumeau
