#pragma once
// Reading and writing the list sections of the configuration file ("acl-settings" with its
// "acl-entry" elements and the like) for the console's pages.
#include "common/config/ConfigXml.h"
#include "common/platform/Markup.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Finds the `container` section among all children of the current element (so the order of the
// sections in the file does not matter) and calls read(tag) once for each of its child elements,
// in document order, with the child entered. Returns false when the section is missing.
template <class F>
bool ForEachSectionEntry(kestrin::CMarkup& xml, std::string_view container, F&& read)
{
    if (!kestrin::XmlEnterChild(xml, container))
        return false;
    while (xml.FindChildElem()) {
        const std::string tag = xml.GetChildTagName();
        xml.IntoElem();
        read(tag);
        xml.OutOfElem();
    }
    kestrin::XmlLeaveElem(xml);
    return true;
}

// Appends "<container>", each entry's ToXml and "</container>", one per line.
template <class T>
void WriteSectionList(std::string& out, std::string_view container,
                      const std::vector<std::unique_ptr<T>>& entries)
{
    out.append("<").append(container).append(">\r\n");
    for (const auto& entry : entries)
        entry->ToXml(out);
    out.append("</").append(container).append(">\r\n");
}
