#pragma once
// A temporary install folder for one test: KESTRIN_INSTALL_DIR points at it while the object
// lives, so the debug log and the agent's files land there.
#include <string>

class KaTestDir {
public:
    KaTestDir();
    ~KaTestDir();
    KaTestDir(const KaTestDir&) = delete;
    KaTestDir& operator=(const KaTestDir&) = delete;

    const std::string& Path() const { return m_path; }  // ends in "/"
    std::string File(const std::string& name) const { return m_path + name; }
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;
    // The debug log written so far; ClearLog empties it.
    std::string Log() const { return Read("KaDebug.log"); }
    void ClearLog() const;

private:
    std::string m_path;
};
