#pragma once
// Names that the agent, the console and the device-management service share: the configuration
// file in the install folder, the registry key of the log settings and the services as the
// service manager knows them.

// The configuration file's name in the install folder.
inline constexpr char kConfigFileName[] = "KestrinAgentConfig.xml";

// The key of "DebugLevel", "SendInterval" and "DumpData"; the services watch it, the console
// writes it (and never creates it).
inline constexpr char KA_LOG_KEY_PATH[] = "SOFTWARE\\Quorvane Networks\\Kestrin Agent\\Log";

// The agent service and its display name.
inline constexpr char kAgentServiceName[] = "KestrinService";
inline constexpr char kServiceDisplayName[] = "Kestrin Agent";

// The device-management integration service.
inline constexpr char kMdmServiceName[] = "MdmIntegrationService";
