// A directory of its own for a test, removed with everything in it, and the
// whole-file reads and writes that tests of files need.
#pragma once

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

}  // namespace tablekit_test
