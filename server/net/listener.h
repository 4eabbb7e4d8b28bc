// The server's listening socket, bound to one numeric address.
#pragma once

#include <string>

#include "endpoint.h"

// Opens a close-on-exec TCP socket with SO_REUSEADDR that listens on the
// numeric address (IPv4 or IPv6, e.g. 127.0.0.1, ::1, 0.0.0.0, ::) and the
// decimal port, 0 meaning a free one, with a large backlog. Returns the
// descriptor; -1 with error set to the reason when the address or port does
// not parse or no socket can be bound and listened on.
int open_listener(const std::string &address, const std::string &port, std::string &error);
