// Peers that move bytes through a descriptor in small pieces from their own
// thread, so that the code under test sees short reads and blocks between
// pieces. A hook run before each piece lets a test act at those moments, for
// example interrupt the other side while it is blocked (signal_interrupter.h).
// Each peer owns its descriptor and its thread; the destructor waits for the
// thread, so the peer must be able to finish (its counterpart keeps reading
// or writing until the end, or closes its own end).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "descriptor_pair.h"

namespace tablekit_test {

// Writes data to fd in pieces of piece_size bytes (the last may be shorter),
// running before_piece before each one, then closes fd so the reader sees end
// of file. A failed write ends the writing early and closes fd as well.
class PieceWriter {
  public:
    PieceWriter(Fd fd, std::string data, std::size_t piece_size,
                std::function<void()> before_piece = {});
    ~PieceWriter();
    PieceWriter(const PieceWriter &) = delete;
    PieceWriter &operator=(const PieceWriter &) = delete;

  private:
    std::thread m_thread;
};

// Reads fd in reads of at most piece_size bytes, running before_piece before
// each, until end of file or until limit bytes have arrived. received()
// waits for the thread and returns everything read.
class PieceReader {
  public:
    PieceReader(Fd fd, std::size_t piece_size, std::size_t limit,
                std::function<void()> before_piece = {});
    ~PieceReader();
    PieceReader(const PieceReader &) = delete;
    PieceReader &operator=(const PieceReader &) = delete;

    const std::string &received();

  private:
    std::string m_received;
    std::thread m_thread;
};

}  // namespace tablekit_test
