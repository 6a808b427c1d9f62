#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace brumeau {

// The whole content of a file, or the errno of the failed open or read. Plain reads, so a folder
// standing where the file should be is an error (EISDIR), never an exception.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace brumeau
