// MetricsEndpoint: serves GET /metrics over HTTP, with libmicrohttpd, on a
// thread of its own.
//
// Each scrape calls the page function on that thread and sends what it
// returns as the Prometheus text format 0.0.4. Any other path is answered
// 404, any other method 405. The page function must only read figures that
// others write (see counter.h), so that a scrape never holds up a worker.
//
// Threads: start() and the destructor from the thread that owns the
// endpoint; the page function runs on the endpoint's thread.
#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;

class MetricsEndpoint {
  public:
    using Page = std::function<std::string()>;
    // Scrapers served at once, each with a descriptor; those beyond wait in
    // the listening socket's backlog.
    static constexpr unsigned int MAX_SCRAPES = 4;

    explicit MetricsEndpoint(Page page) : m_page(std::move(page)) {}
    // Stops serving; a scrape under way is finished first.
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint &) = delete;
    MetricsEndpoint &operator=(const MetricsEndpoint &) = delete;

    // Listens on the numeric IPv4 or IPv6 address and port ("0" picks a free
    // one) and starts the thread. Returns the "ADDRESS:PORT" bound
    // ("[ADDRESS]:PORT" for IPv6), or an empty string after setting error to
    // the reason ("cannot serve metrics on ADDRESS:PORT: REASON").
    std::string start(const std::string &address, const std::string &port, std::string &error);

  private:
    Page m_page;
    MHD_Daemon *m_daemon = nullptr;
};
