#pragma once
// Installation and removal of the agent service (the "-i" and "-u" switches).

// 0 success; any other result is the failing step's (1 also counts as success for the caller).
int InstallService();
// 0 success or nothing to remove; otherwise the failing step's result.
int UninstallService();
// Removes the agent's files and registry keys. 0, or -1 when the install folder is unknown.
int RemoveAgentFiles();
