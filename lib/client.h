// Client: the base of the command-line programs. It owns one TCP connection
// to the table server and does everything the programs share: connecting,
// logging in, sending one request per line, reading and decoding one reply
// line, insisting on OK, and turning every failure of a run into one
// "Error: <text>\n" line on standard error and exit status 1.
//
// A program derives one class and supplies execute(), which sends its own
// requests one at a time, each after the previous reply, ending with BYE.
// Single-threaded; one object per program, built on main's stack and never
// copied. Every failure below is a std::runtime_error (InvalidMessage is
// one) with the text given.
#pragma once

#include <string>

#include "message.h"
#include "sysutil.h"

class Client {
  public:
    // Copies the arguments; connects nothing.
    Client(const std::string &hostname, const std::string &port, const std::string &username);
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connects, logs in and calls execute(). Returns 0 when all of it
    // succeeded; otherwise writes "Error: " + what() + "\n" on standard error
    // and returns 1, sending nothing more. Only the std::runtime_error family
    // is caught. Sets SIGPIPE to be ignored for the process first, so that a
    // write on a connection the server broke fails with EPIPE (reported as the
    // send error) instead of killing the process; no handler is installed.
    // Call once per object.
    int run();

  protected:
    // Not virtual: a client is never destroyed through a Client pointer.
    // Closes the connection if one was opened; sends and writes nothing.
    ~Client();

    // The program's own requests, called by run() after a successful login.
    virtual void execute() = 0;

    // Opens the connection, first making sure that descriptors 0, 1 and 2 are
    // open so the socket cannot take one of them (reserve_standard_fds).
    // Throws "Could not connect to server" when the host does not resolve or
    // the port is not a number from 1 to 65535 (open_clientfd has then
    // written its own line on standard error), when no address accepts, or
    // when a closed standard descriptor cannot be reserved.
    void connect_to_server();

    // Sends LOGIN with the user name and expects OK; fails as send_message
    // and expect_ok do.
    void login();

    // Encodes the message and writes the line with one whole write. Throws
    // the encoder's InvalidMessage ("Encoded message exceeds maximum length",
    // "Argument should not contain a newline") before anything is written,
    // and "failed to send GET message\n" (that text whatever the type) when
    // the write fails.
    void send_message(const Message &message);

    // Reads one reply line of at most 1024 bytes into `message`. Throws
    // "failed to read response\n" on end of stream before any byte or a read
    // error, and "response was invalid" when the line does not decode (too
    // long, cut off, holding a NUL byte, malformed); `message` then keeps
    // what it held.
    void receive_response(Message &message);

    // Receives a reply and throws through throw_response_error unless it is OK.
    void expect_ok();

    // send_message, then expect_ok: one request whose only good answer is OK.
    void request_ok(const Message &request);

    // Sends GET for the cell and expects OK, then TOP, and returns the value
    // of its DATA reply. Fails as send_message and receive_response do, and
    // through throw_response_error for any reply to TOP other than DATA.
    std::string fetch_cell(const std::string &table, const std::string &key);

    // Throws the reply's quoted text for FAILED and ERROR, with each control
    // byte (below 0x20, and 0x7F) replaced by '?', otherwise "Unexpected
    // response".
    [[noreturn]] void throw_response_error(const Message &message);

  private:
    std::string m_hostname;
    std::string m_port;
    std::string m_username;
    int m_fd;
    rio_buffer m_read_buffer;
};
