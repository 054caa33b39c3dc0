#pragma once
// Reading "KestrinAgentConfig.xml" at the console's start. Writing it is
// CKaControllerDlg::SaveConfigFile (ConfigFile.cpp).
#include <string>

namespace kestrin {
class CMarkup;
}

enum ConfigReadResult {
    CONFIG_DOCUMENT,     // `xml` holds the document, standing on the root element
    CONFIG_NO_DOCUMENT,  // no file (created empty now, or not creatable) or an empty file
    CONFIG_UNREADABLE,   // a file that cannot be opened or read, or is not a configuration document
};

// Opens the file for reading (creating it empty when it does not exist) and parses it. For an
// unreadable file `why` says what is wrong with it.
ConfigReadResult ReadConfigDocument(const std::string& path, kestrin::CMarkup& xml, std::string& why);

// Where an unreadable file is copied before the console replaces it.
std::string ConfigBackupPath(const std::string& path);
