#pragma once
// CConfigIncExcNet: one network of the include/exclude list that decides which addresses the
// agent maps (a "net-entry" element of "include-exclude-settings").
#include <string>

namespace kestrin {

class CMarkup;

class CConfigIncExcNet {
public:
    CConfigIncExcNet() = default;
    virtual ~CConfigIncExcNet() = default;
    CConfigIncExcNet(const CConfigIncExcNet&) = delete;
    // Takes every field of `other` (an editor applies its working copy with it).
    void CopyFrom(const CConfigIncExcNet& other) { *this = other; }

    // A new entry with the defaults, or null when it cannot be made.
    static CConfigIncExcNet* CreateInstance();

    // Appends the "net-entry" line; returns 0.
    int ToXml(std::string& out) const;
    // Reads the attributes of the entry element the reader is placed on; returns 0. A missing
    // attribute empties its text; only an "include" of "1" includes.
    int FromXml(const CMarkup& xml);

    std::string m_strName;
    int m_bInclude = 1;
    std::string m_strAddress;  // a network as typed, with or without prefix length
private:
    CConfigIncExcNet& operator=(const CConfigIncExcNet&) = default;
};

}  // namespace kestrin
