#pragma once
// Reading "KestrinAgentConfig.xml" at the console's start. Writing it is
// CKaControllerDlg::SaveConfigFile (ConfigFile.cpp).
#include <string>

namespace kestrin {
class CMarkup;
}

enum ConfigReadResult {
    CONFIG_DOCUMENT,     // `xml` holds the document, standing on the root element
    CONFIG_NO_DOCUMENT,  // no file (created empty now), an empty file or no access
    CONFIG_UNREADABLE,   // a file with content that is not a configuration document
};

// Opens the file for reading (creating it empty when it does not exist) and parses it.
ConfigReadResult ReadConfigDocument(const std::string& path, kestrin::CMarkup& xml);

// Where an unreadable file is copied before the console replaces it.
std::string ConfigBackupPath(const std::string& path);
