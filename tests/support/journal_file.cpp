/*
 * Creates an append-only file to serve as a server's stderr, and names an open descriptor by its
 * device and inode.
 */
#include "journal_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tablekit_test {

JournalFile::JournalFile() : m_path(m_dir.file("stderr")) {
    // O_APPEND puts each write at the current end, whoever wrote last.
    m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(m_fd, 0) << m_path;
}

JournalFile::~JournalFile() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

std::string JournalFile::stream_of(int fd) {
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace tablekit_test
