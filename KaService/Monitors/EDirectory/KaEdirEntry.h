#pragma once
// Reading the values of one eDirectory entry: the network address, the login time and the
// modification time that bounds the next incremental search.
#include <cstddef>
#include <cstdint>
#include <string>

// Decodes one networkAddress value: the address type as decimal digits, the separator '#',
// then the address. Type 1 (IP) keeps the IPv4 address in the four bytes behind the '#', types
// 8 and 9 (UDP, TCP) behind a 2-byte port. On success *addr holds the four bytes in the order
// the directory stores them (first byte = first octet) and the result is 0; a value of another
// type (IPv6, URL, ...) gives -1, a value too short for its type -2, a value without digits
// and '#' ahead of the address -3 (nothing beyond len is read).
int KaEdirDecodeNetworkAddress(const uint8_t* value, size_t len, uint32_t* addr);

// "%u.%u.%u.%u" of an address kept in directory byte order.
std::string KaEdirFormatAddress(uint32_t addr);

// Reads a login time ("YYYYMMDDhhmmss..." when the text has exactly 15 characters, otherwise
// "YYYYMMDDhhmm" with second 0) as UTC seconds since 1970. 0 on success, -1 when the text does
// not have that form, -2 when the date is out of range (no real date, or outside 32 bits).
int KaEdirParseLoginTime(const char* text, uint32_t* seconds);

// The lower bound of an incremental search: the newest modifyTimestamp seen minus 10 seconds,
// in UTC, followed by the text's own generalized-time tail (fraction and zone), or "Z" when the
// tail is not one. 0 on success, -1 when the text holds no time, -2 when it cannot be converted.
int KaEdirSearchLowerBound(const std::string& newest, std::string* bound);

// The filter of an incremental search: "(&" filter "(modifyTimestamp>=" bound "))".
std::string KaEdirIncrementalFilter(const std::string& filter, const std::string& bound);
