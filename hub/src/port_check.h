#pragma once
#include <cstdint>
#include <string>

// Whether nobody else listens on that TCP port of that address now.
bool port_is_free(const std::string& address, std::uint16_t port);

// Whether something accepts TCP connections on 127.0.0.1 at that port.
bool port_accepts(std::uint16_t port);
