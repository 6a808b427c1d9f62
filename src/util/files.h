#pragma once
// Whole-file reads, and the one way the program writes its small files.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brumeau {

// The whole content of a regular file of at most `max_bytes`, or an errno: the failed open or
// read's, EISDIR for a folder, EINVAL for anything else that is not a regular file (a FIFO, a
// device, a socket, also through a symbolic link), EFBIG for a larger file. The open never waits
// for a writer or a device, and no more than `max_bytes` + 1 bytes are ever read.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::size_t max_bytes);

// How a written file takes the place of the one before it.
enum class Replace {
  // Created or truncated where it stands, following a symbolic link; a failure part-way leaves
  // it short.
  InPlace,
  // Written beside it as "<path>.tmp", flushed to disk and renamed over it, so that a failure
  // part-way leaves the old file whole. A symbolic link at the path is replaced, not followed.
  Atomically,
};

// Creates the folder that holds `path` with its missing ancestors, then writes `bytes` whole.
// With `mode`, the file ends with exactly these rights, new or old (a file left wider than a
// secret allows is narrowed; in place, where the system refuses, it keeps its own). Without it,
// the file ends as rewriting it in place leaves it: an old file keeps its rights, a new one gets
// 0666 less the umask.
// On failure, the system's error text, or "failed to write whole buffer" for a write that made no
// progress; the folder's own failure shows as the write's.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  Replace replace = Replace::InPlace,
                                                  std::optional<mode_t> mode = std::nullopt);

}  // namespace brumeau
