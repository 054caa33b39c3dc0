#pragma once
// A reader placed on a document's top element, as a section reader is handed it.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/Markup.h"

inline kestrin::CMarkup PlacedOn(const std::string& doc) {
    kestrin::CMarkup xml;
    EXPECT_TRUE(xml.SetDoc(doc)) << doc;
    xml.FindElem();
    return xml;
}
