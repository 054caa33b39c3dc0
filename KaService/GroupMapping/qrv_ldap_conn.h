#pragma once
// Inside the LDAP layer: what its connection and search files share, and the pure steps of
// opening a connection, which the tests check on their own.
#include <cstdint>
#include <string>

// The layer's result code for a libldap result code.
int qrv_ldap_map_rc(int ldapRc);

// The URI of a server, "ldap://host:port/" or "ldaps://host:port/", with an IPv6 address in
// brackets. The host must be a host name (letters, digits, "-", "." and "_", or UTF-8 bytes) or
// an IPv4 or IPv6 address: anything else (blanks, "/", "?", "#", "%", ",", "@", brackets, ...)
// is refused, since libldap reads blank-separated lists and URL escapes. False when refused.
bool qrv_ldap_build_uri(const char* host, uint16_t port, bool tls, std::string* out);

// Where the CA file to verify a server against may be used: a file inside the install folder
// (a relative name counts from there). Gives the resolved path; false when the file does not
// lie inside the install folder or does not exist.
bool qrv_ldap_ca_file_allowed(const char* caFile, std::string* resolved);
