/*
 * Runs a small HTTP server that builds its page anew for each scrape. start() makes the socket
 * address, starts the daemon and reports where it listens; the daemon's thread then calls answer()
 * several times per request, which replies through send_page(). The daemon holds a pointer to
 * m_page, so the endpoint must outlive it.
 */
#include "metrics_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "endpoint.h"

namespace {

const char CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result send_page(MHD_Connection *connection, unsigned int status, const std::string &body,
                     const char *content_type) {
    // The copy lets body end with the call, as the temporary string from page() does.
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response is kept by the library until it
    // is sent.
    MHD_destroy_response(response);
    return queued;
}

// Marks a request whose header has been seen.
int s_header_seen;

MHD_Result answer(void *endpoint_page, MHD_Connection *connection, const char *url,
                  const char *method, const char *, const char *, std::size_t *upload_size,
                  void **request_state) {
    // Called first when the header has arrived, then for each piece of a
    // body, which is read and dropped, then once more: the answer goes then.
    if (*request_state == nullptr) {
        *request_state = &s_header_seen;
        return MHD_YES;
    }
    // A size set to zero tells the library that the piece was consumed; returning without a
    // response asks for the next call.
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (std::strcmp(url, "/metrics") != 0) {
        return send_page(connection, MHD_HTTP_NOT_FOUND, "not found: try /metrics\n", "text/plain");
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return send_page(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    }
    // HEAD comes here too: the library sends the headers and leaves out the body.
    const auto &page = *static_cast<const MetricsEndpoint::Page *>(endpoint_page);
    return send_page(connection, MHD_HTTP_OK, page(), CONTENT_TYPE);
}

// The numeric address and port as a socket address; false when it is none.
bool socket_address(const std::string &address, const std::string &port, sockaddr_storage &out) {
    std::memset(&out, 0, sizeof out);
    const auto number = static_cast<std::uint16_t>(std::atoi(port.c_str()));
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    // Tried as IPv4, then as IPv6; host names are not looked up.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(number);
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(number);
        return true;
    }
    return false;
}

}  // namespace

MetricsEndpoint::~MetricsEndpoint() {
    // Null when start() was not called or failed. Members are destroyed after this body, so m_page
    // outlives the thread that calls it.
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);
    }
}

std::string MetricsEndpoint::start(const std::string &address, const std::string &port,
                                   std::string &error) {
    // A colon marks IPv6, which needs brackets to keep the port apart: "::1" and "9100" give
    // "[::1]:9100".
    const bool v6 = address.find(':') != std::string::npos;
    const std::string named = (v6 ? "[" + address + "]" : address) + ":" + port;
    sockaddr_storage where{};
    if (!socket_address(address, port, where)) {
        error = "cannot serve metrics on " + named + ": not a numeric address";
        return "";
    }
    // One thread of the daemon's own polls and answers; its sockets are
    // closed on exec, and it never raises SIGPIPE (ignored by the server).
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (v6) {
        flags |= MHD_USE_IPv6;
    }
    // Cleared so that a failure that sets no errno is not reported with the text of an older
    // error.
    errno = 0;
    // The port argument is 0 because the socket address carries the port. The options are variadic
    // and both limits are read as unsigned int, hence 10u, in seconds.
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &answer, &m_page, MHD_OPTION_SOCK_ADDR,
                                reinterpret_cast<sockaddr *>(&where), MHD_OPTION_CONNECTION_LIMIT,
                                MAX_SCRAPES, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        error = "cannot serve metrics on " + named + ": " +
                (errno != 0 ? std::strerror(errno) : "the HTTP server did not start");
        return "";
    }
    // The bound address is taken from the listening socket, since port "0" becomes a real port
    // only there.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_LISTEN_FD);
    return info != nullptr ? local_endpoint(info->listen_fd) : named;
}
