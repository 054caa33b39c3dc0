#pragma once
// The server status that the directory monitors post for each of their servers: the firewall
// link shows it to the console as the pair "name(address)" and the status text.
#include <string>

// Posts the status of one server. The result of CDevLink::SendServerStatus, or -1 when the pair
// cannot be made or the firewall link does not exist.
int KaPostServerStatus(const std::string& name, const std::string& address, const std::string& status);
