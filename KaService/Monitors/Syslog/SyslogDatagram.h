#pragma once
// Splitting one syslog UDP datagram into its messages.
#include <cstdint>
#include <functional>

// Splits data[0..len) at every line feed into messages, in order: each line feed becomes a NUL,
// every carriage return inside a message becomes a NUL too (it stays counted in the message's
// length), and the rest after the last line feed is a message as well. Every message, an empty
// one included, goes to fn as NUL-terminated text with its length. data must hold len + 1
// bytes: the byte at data[len] is set to NUL.
void KaSyslogSplitDatagram(char* data, uint32_t len,
                           const std::function<void(const char* msg, uint32_t len)>& fn);
