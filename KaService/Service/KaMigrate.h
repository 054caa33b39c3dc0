#pragma once
// Takes the place of the two older agents on a first installation: the older LDAP agent
// ("QrvLaService", deleted) and the older user agent ("QrvAgentService", set to manual start).
// Each is stopped first; then its server certificate "ca-cert.pem" and its configuration
// ("LdapConfig.xml" or "config.xml", converted into "KestrinAgentConfig.xml") are carried into
// the install folder, each only when the install folder has no non-empty file of that name.
// The older agents' folders are only read.
//
// Folders end with "/"; file paths are folder + file name. Every step logs its own failure.
#include <cstdint>
#include <string>

class CKaConfig;

namespace kestrin {
class CMarkup;
}

// Stops the service (waiting up to 30 s), then deletes it (deleteService 1) or sets it to
// manual start (0). oldDir receives the folder of its program. 0 done, -1 on any failure.
int RemoveOldService(const std::string& name, int deleteService, std::string& oldDir);

// The whole migration of the older user agent and of the older LDAP agent; 0 (failures are
// logged only).
int MigrateOldAgent(const std::string& installDir);
int MigrateOldLdapAgent(const std::string& installDir);

// Converts the older folder's "config.xml" / "LdapConfig.xml" into the install folder's
// "KestrinAgentConfig.xml". 0 done or nothing to migrate (no file or an empty one); -1 when
// the root element is missing; else the failing step's code. Nothing is written on failure.
int MigrateOldAgentConfig(const std::string& oldDir, const std::string& installDir);
int MigrateOldLdapAgentConfig(const std::string& oldDir, const std::string& installDir);

// Writes "KestrinAgentConfig.xml" in the install folder from the holder's general settings,
// access list, servers and include/exclude networks (no other section), replacing the file
// atomically. 0, or the failing file operation's error code.
int WriteDefaultConfigFile(CKaConfig& cfg, const std::string& installDir);

// Loads the file into the reader: 0 loaded; 1 the file does not exist or is empty; -1 when it
// is not an XML document; another failure's error code, negated.
int LoadConfigFile(const std::string& path, kestrin::CMarkup& xml);

// The file's size in bytes; 0 when it cannot be had.
uint64_t GetFileSizeByName(const std::string& path);
