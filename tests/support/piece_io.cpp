/*
 * Runs the two transfer loops on threads that start in the constructors' initialiser lists. Each
 * pass runs the hook, moves at most one piece and advances by the count the call returned; an
 * interrupted call is repeated, and zero or another error ends the loop without a report.
 */
#include "piece_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace tablekit_test {

PieceWriter::PieceWriter(Fd fd, std::string data, std::size_t piece_size,
                         std::function<void()> before_piece)
    : m_thread([fd = std::move(fd), data = std::move(data), piece_size,
                before_piece = std::move(before_piece)]() mutable {
          std::size_t offset = 0;
          while (offset < data.size()) {
              if (before_piece) before_piece();
              // With 10 bytes and pieces of 4 the requests are 4, 4 and 2. If the first write
              // takes only 3, the next asks for 4 from offset 3.
              std::size_t piece = std::min(piece_size, data.size() - offset);
              ssize_t n = write(fd.get(), data.data() + offset, piece);
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) break;
              offset += static_cast<std::size_t>(n);
          }
          fd.reset();
      }) {}

PieceWriter::~PieceWriter() { m_thread.join(); }

// The thread appends straight to m_received, which is declared before m_thread and so exists
// before the thread starts.
PieceReader::PieceReader(Fd fd, std::size_t piece_size, std::size_t limit,
                         std::function<void()> before_piece)
    : m_thread(
          [this, fd = std::move(fd), piece_size, limit, before_piece = std::move(before_piece)]() {
              std::vector<char> chunk(piece_size);
              while (m_received.size() < limit) {
                  if (before_piece) before_piece();
                  std::size_t want = std::min(piece_size, limit - m_received.size());
                  ssize_t n = read(fd.get(), chunk.data(), want);
                  if (n < 0 && errno == EINTR) continue;
                  if (n <= 0) break;
                  m_received.append(chunk.data(), static_cast<std::size_t>(n));
              }
          }) {}

PieceReader::~PieceReader() {
    if (m_thread.joinable()) m_thread.join();
}

const std::string &PieceReader::received() {
    // Joining first means the thread no longer touches m_received; later calls find nothing to
    // join and return at once.
    if (m_thread.joinable()) m_thread.join();
    return m_received;
}

}  // namespace tablekit_test
