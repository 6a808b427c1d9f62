#pragma once
// Whole-file reads, and the one way the program writes its small files.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brumeau {

// The whole content of a file, or the errno of the failed open or read. Plain reads, so a folder
// standing where the file should be is an error (EISDIR), never an exception.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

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
