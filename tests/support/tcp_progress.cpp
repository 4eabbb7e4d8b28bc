#include "tcp_progress.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace tablekit_test {
namespace {

// One end of an established TCP connection on this host.
struct TcpEnd {
    unsigned local_port;
    unsigned remote_port;
    unsigned long inode;
    std::uint64_t received;  // bytes that reached the socket in order
    std::uint32_t unread;    // of those, bytes its process has not read yet
};

constexpr unsigned ESTABLISHED = 1;  // the kernel's TCP_ESTABLISHED

// The parts of one sock_diag reply message that TcpEnd keeps.
TcpEnd end_of(const char *message, std::size_t size) {
    inet_diag_msg diag;
    std::memcpy(&diag, message, sizeof diag);
    TcpEnd end{ntohs(diag.id.idiag_sport), ntohs(diag.id.idiag_dport), diag.idiag_inode, 0,
               diag.idiag_rqueue};
    for (std::size_t at = NLMSG_ALIGN(sizeof diag); at + sizeof(rtattr) <= size;) {
        rtattr attribute;
        std::memcpy(&attribute, message + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > size) {
            break;
        }
        if (attribute.rta_type == INET_DIAG_INFO) {
            tcp_info info{};
            std::memcpy(&info, message + at + RTA_LENGTH(0),
                        std::min<std::size_t>(sizeof info, attribute.rta_len - RTA_LENGTH(0)));
            end.received = info.tcpi_bytes_received;
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    return end;
}

// Reads the messages of a sock_diag dump from fd into ends; true once the
// whole dump has come.
bool read_dump(int fd, std::vector<TcpEnd> &ends) {
    // As large as the kernel makes a reply of a dump, so that none is cut.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            return false;
        }
        const auto size = static_cast<std::size_t>(got);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            nlmsghdr header;
            std::memcpy(&header, buffer.data() + at, sizeof header);
            if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size ||
                header.nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            if (header.nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                ends.push_back(
                    end_of(buffer.data() + at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN));
            }
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

// Appends the established TCP sockets of the family; false when the kernel
// does not list them.
bool list_ends(int family, std::vector<TcpEnd> &ends) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = static_cast<std::uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1u << ESTABLISHED;
    query.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    const bool listed = send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query) &&
                        read_dump(fd, ends);
    close(fd);
    return listed;
}

// The inodes of the sockets that process pid has open.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) {
            inodes.insert(std::stoul(target.substr(8)));
        }
    }
    return inodes;
}

// The server's end of pid's connection to port, if there is one now.
bool server_end(pid_t pid, unsigned port, TcpEnd &found) {
    std::vector<TcpEnd> ends;
    // A host without IPv6 lists no such sockets, and then IPv4 is enough.
    const bool ipv4 = list_ends(AF_INET, ends);
    const bool ipv6 = list_ends(AF_INET6, ends);
    if (!ipv4 && !ipv6) {
        return false;
    }
    const std::set<unsigned long> inodes = socket_inodes(pid);
    for (const TcpEnd &client : ends) {
        if (client.remote_port != port || inodes.count(client.inode) == 0) {
            continue;
        }
        for (const TcpEnd &server : ends) {
            if (server.local_port == port && server.remote_port == client.local_port) {
                found = server;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool wait_until_server_read(pid_t pid, const std::string &port, std::uint64_t count,
                            std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto number = static_cast<unsigned>(std::stoul(port));
    // The kernel reports the unread bytes a moment before the received ones,
    // so a reply may count bytes that arrived between as read. Bytes seen
    // received in one reply and none unread in a later one are surely read.
    std::uint64_t received_before = 0;
    for (;;) {
        TcpEnd end{};
        if (server_end(pid, number, end)) {
            if (received_before >= count && end.unread == 0) {
                return true;
            }
            received_before = end.received;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace tablekit_test
