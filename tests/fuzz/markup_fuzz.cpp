// Feeds the configuration document class arbitrary bytes. Whatever it accepts is walked whole
// (tag names, attributes, data), and setting an attribute must keep the document well formed
// and read back as set.
#include "common/platform/Markup.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using kestrin::CMarkup;

namespace {

void Walk(CMarkup& xml, int depth)
{
    while (xml.FindChildElem()) {
        (void)xml.GetChildTagName();
        (void)xml.GetChildAttrib("name");
        (void)xml.GetChildData();
        if (depth < 64 && xml.IntoElem()) {
            (void)xml.GetAttrib("password");
            Walk(xml, depth + 1);
            if (!xml.OutOfElem())
                abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CMarkup xml(text);
    if (!xml.IsWellFormed())
        return 0;
    if (xml.GetDoc() != text)
        abort();
    while (xml.FindElem()) {
        (void)xml.GetData();
        Walk(xml, 0);
    }
    xml.ResetPos();
    if (!xml.FindElem() || !xml.FindChildElem() || !xml.IntoElem())
        return 0;
    const std::string value = text.substr(0, 40);
    if (!xml.SetAttrib("password", value) || !xml.IsWellFormed() ||
        xml.GetAttrib("password") != value || !CMarkup(xml.GetDoc()).IsWellFormed())
        abort();
    return 0;
}
