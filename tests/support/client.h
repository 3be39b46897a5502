// A raw protocol client for tests: connect, send bytes, read until EOF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Request frame: code, pid (little-endian) and then the raw tail bytes.
Bytes frame(int code, int32_t pid, const std::string& tail = "");
// A string with its NUL, for building tails.
std::string z(const std::string& s);
// Sends bytes to the socket at path and reads everything until EOF (at most
// timeout_ms). *connected (optional) tells whether the connect worked.
Bytes exchange(const Bytes& request, const std::string& path = "/var/run/vimuserver/vimuusermanagedaemon",
               int timeout_ms = 5000, bool* connected = nullptr);
// Little-endian int at offset of bytes.
int32_t le32_at(const Bytes& bytes, size_t offset);
// The bytes as a string, for comparisons that print well.
std::string as_string(const Bytes& bytes);
