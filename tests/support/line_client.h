// Line-oriented helpers for tests that talk to a peer over loopback TCP.
//
// LineReader splits what arrives on a socket into lines, with a time bound on
// every wait. LineClient is a raw test client: it connects to a port on the
// loopback address, writes bytes exactly as given and reads reply lines, so a
// test can drive a server request by request, including malformed requests.
// Every wait is bounded; nothing here blocks forever. Sockets are opened
// close-on-exec so that spawned programs never inherit them. One thread at a
// time per object.
#pragma once

#include <chrono>
#include <string>

namespace tablekit_test {

class LineReader {
  public:
    enum class Status { line, end_of_stream, timed_out, failed };

    // Reads from fd, which stays owned by the caller.
    explicit LineReader(int fd) : m_fd(fd) {}

    // Stores the next line, its newline included, in `line` and returns
    // Status::line. At end of stream returns Status::end_of_stream with the
    // bytes received after the last newline (possibly none) in `line`. When
    // no complete line arrives within the limit returns Status::timed_out;
    // on a read error Status::failed. Bytes after the line stay buffered.
    Status read_line(std::string &line, std::chrono::milliseconds limit);

  private:
    int m_fd;
    std::string m_pending;
};

class LineClient {
  public:
    // Connects to host:port (a numeric loopback address such as 127.0.0.1 or
    // ::1). A receive_buffer above 0 is the socket's SO_RCVBUF, and its
    // segments are small (TCP_MAXSEG 536), both set before it connects, so
    // that the peer's kernel takes in little of what the test does not read
    // and the rest backs up in the peer's process. Throws std::runtime_error
    // when the connection is not made.
    explicit LineClient(const std::string &port, const std::string &host = "127.0.0.1",
                        int receive_buffer = 0);
    ~LineClient();
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    // Writes every byte (without raising SIGPIPE). Throws std::runtime_error
    // when the write fails.
    void send(const std::string &bytes);

    // The next reply line with its newline. Throws std::runtime_error when
    // the stream ends first, no line comes within the limit, or the read fails.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Sends one request line (a newline is appended) and returns the reply line.
    std::string request(const std::string &line);

    // True when the peer closes the connection within the limit and nothing
    // but the end of the stream arrives.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Ends the sending direction (the peer reads end of stream); reading goes on.
    void shutdown_write();

    // Makes the close at destruction a reset (RST) instead of an orderly end,
    // as from a client that crashed: the peer's next read or write fails.
    void reset_on_close();

    // Waits until the peer's process has read everything sent so far on this
    // connection: the peer has acknowledged every byte and its socket's
    // receive queue in /proc/net/tcp is empty (the peer runs on this host).
    // False when that is not seen within the limit.
    bool wait_until_peer_read(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Bytes the peer has written on this connection that this side has not
    // taken from its socket yet: the peer's send queue (in /proc/net/tcp;
    // the peer runs on this host) and this socket's receive queue. Bytes
    // received but not yet acknowledged count twice, so it is never less
    // than the truth. -1 when it cannot be seen.
    long bytes_unread();

  private:
    int m_fd = -1;
    LineReader m_reader;
};

}  // namespace tablekit_test
