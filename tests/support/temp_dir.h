// A directory of its own for a test, removed with everything in it, and the
// whole-file reads and writes that tests of files need.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tablekit_test {

class TempDir {
  public:
    // Makes a new directory under the system's temporary one. Throws
    // std::runtime_error when it cannot.
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The path of name inside the directory.
    std::string file(const std::string &name) const { return (m_path / name).string(); }
    // The names in the directory, sorted.
    std::vector<std::string> names() const;

  private:
    std::filesystem::path m_path;
};

// The file's bytes; empty when it cannot be read.
std::string file_bytes(const std::string &path);
// Replaces the file's contents with bytes.
void write_file(const std::string &path, const std::string &bytes);
// Overwrites count bytes from offset, as far as the file goes, with 0xA5:
// damage for tests of corrupt files.
void overwrite(const std::string &path, std::size_t offset, std::size_t count);
// Overwrites page number (one-based) of the SQLite database at path, with
// the page size its header names, as overwrite() does.
void overwrite_page(const std::string &path, std::size_t number);

}  // namespace tablekit_test
