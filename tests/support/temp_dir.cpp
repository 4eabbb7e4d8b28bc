/*
 * Creates a uniquely named directory for a TempDir and deletes its tree when the object goes. The
 * file helpers work on whole contents in memory: overwrite_page() turns a page number into a byte
 * range for overwrite(), which reads with file_bytes() and puts everything back with write_file().
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tablekit_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "tablekit_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    // Taking the error code keeps a failed removal from throwing filesystem_error out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(m_path)) {
        out.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so sorting makes comparisons repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

void overwrite(const std::string &path, std::size_t offset, std::size_t count) {
    std::string bytes = file_bytes(path);
    for (std::size_t i = offset; i < offset + count && i < bytes.size(); ++i) {
        bytes[i] = '\xA5';
    }
    write_file(path, bytes);
}

void overwrite_page(const std::string &path, std::size_t number) {
    // Big-endian at offset 16 of the header; 1 stands for 65536.
    const std::string header = file_bytes(path).substr(0, 18);
    if (header.size() < 18) {
        return;
    }
    // The casts stop bytes from 0x80 up being sign-extended. Bytes 0x10 0x00 give 4096, so page 2
    // covers offsets 4096 to 8191.
    const std::size_t size =
        static_cast<unsigned char>(header[16]) << 8 | static_cast<unsigned char>(header[17]);
    const std::size_t page = size == 1 ? 65536 : size;
    overwrite(path, (number - 1) * page, page);
}

}  // namespace tablekit_test
