// A file for a server's standard error that the test may name to the server
// as its journal, as systemd does with JOURNAL_STREAM, for tests of what the
// log looks like there. One thread at a time.
#pragma once

#include <string>

#include "temp_dir.h"

namespace tablekit_test {

class JournalFile {
  public:
    // Creates the file, open for appending, in a directory of its own; a
    // test failure when it cannot.
    JournalFile();
    ~JournalFile();
    JournalFile(const JournalFile &) = delete;
    JournalFile &operator=(const JournalFile &) = delete;

    // The descriptor to give the server as its standard error.
    int fd() const { return m_fd; }
    // What has been written to the file so far.
    std::string text() const { return file_bytes(m_path); }
    // The environment entry "JOURNAL_STREAM=DEVICE:INODE" that names the
    // file open on fd as the journal.
    static std::string stream_of(int fd);

  private:
    TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
};

}  // namespace tablekit_test
