/*
 * Drives CMarkup the way the section readers do. FindElem and FindChildElem search forward from a
 * current element and a child position. IntoElem makes the found child current. OutOfElem steps
 * back to the parent and keeps that child as the child position. Attribute reads decode the
 * standard entities, SetAttrib rewrites one attribute inside the document text, and a document
 * that fails IsWellFormed refuses every search, read and edit.
 */
#include "common/platform/Markup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kestrin;

namespace {

// A configuration file as an administrator's editor leaves it: a declaration, comments, CRLF and
// LF line ends, tabs and blanks around "=", single and double quotes, and a PEM certificate with
// its line breaks inside an attribute value.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- edited by hand -->\r\n"
    "<kestrin-agent-config>\r\n"
    "\t<general-settings>\r\n"
    "<authentication username=\"svc@corp.example\"  dnsdomain = 'corp.example'\r\n"
    "      netbiosdomain=\"corp\" password=\"q1v5y3e7s8i8e4d8j0x1aJ\"/>\r\n"
    "  <!-- <authentication username=\"commented\"/> -->\r\n"
    "\t\t<listening-port>5007</listening-port>\r\n"
    "\t\t<edirectory base-dn=\"o=a&amp;b\" search-filter=\"(&amp;(cn=x)(uid=&lt;y&gt;))\" "
    "bind-password=\"\" />\n"
    "\t</general-settings>\r\n"
    "\t<server-certificate cert=\"-----BEGIN CERTIFICATE-----\r\n"
    "MIIBszCCAVmgAwIBAgIUQ2hlY2sgdGhlIGxpbmUgYnJlYWtz\r\n"
    "-----END CERTIFICATE-----\r\n"
    "\" key-password=\"abc&#10;def\"/>\r\n"
    "\t<acl-settings><acl-entry name=\"one\" allow=\"1\" from=\"10.0.0.1\" to=\"10.0.0.9\"/>"
    "<acl-entry name=\"two\" allow=\"0\" from=\"::1\" to=\"::1\"/></acl-settings>\r\n"
    "</kestrin-agent-config>\r\n";

// Opened in binary so the CRLF line ends reach the comparison unchanged.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Markup, NavigatesLikeTheSectionReaders)
{
    CMarkup xml(kConfig);
    ASSERT_TRUE(xml.IsWellFormed());
    ASSERT_TRUE(xml.FindElem("kestrin-agent-config"));
    ASSERT_TRUE(xml.FindChildElem("general-settings"));
    ASSERT_TRUE(xml.IntoElem());

    // Every search runs over all children again after a reset; the commented element is not one.
    ASSERT_TRUE(xml.FindChildElem("edirectory"));
    EXPECT_EQ(xml.GetChildAttrib("base-dn"), "o=a&b");
    // Child searches continue after the last found child, and authentication comes before
    // edirectory, so without this reset it would not be found.
    xml.ResetChildPos();
    ASSERT_TRUE(xml.FindChildElem("authentication"));
    ASSERT_TRUE(xml.IntoElem());
    EXPECT_EQ(xml.GetAttrib("username"), "svc@corp.example");
    // dnsdomain has blanks around its equals sign, a single-quoted value and a place on a
    // continued line, yet reads like the others.
    EXPECT_EQ(xml.GetAttrib("dnsdomain"), "corp.example");
    EXPECT_EQ(xml.GetAttrib("missing"), "");
    // A missing attribute reads as empty, so HasAttrib is what tells it apart from bind-password
    // below, which is present with an empty value.
    EXPECT_FALSE(xml.HasAttrib("missing"));
    // Back in general-settings the child position stays on authentication, so the next search
    // starts after it.
    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_FALSE(xml.FindChildElem("authentication")) << "only one real authentication element";
    xml.ResetChildPos();
    ASSERT_TRUE(xml.FindChildElem("listening-port"));
    EXPECT_EQ(xml.GetChildData(), "5007");
    xml.ResetChildPos();
    ASSERT_TRUE(xml.FindChildElem("edirectory"));
    ASSERT_TRUE(xml.IntoElem());
    EXPECT_EQ(xml.GetAttrib("search-filter"), "(&(cn=x)(uid=<y>))");
    EXPECT_TRUE(xml.HasAttrib("bind-password"));
    ASSERT_TRUE(xml.OutOfElem());
    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_EQ(xml.GetTagName(), "kestrin-agent-config");

    // Line breaks inside an attribute stay; unknown entities stay as written.
    ASSERT_TRUE(xml.FindChildElem("server-certificate"));
    EXPECT_EQ(xml.GetChildAttrib("cert"),
              "-----BEGIN CERTIFICATE-----\r\nMIIBszCCAVmgAwIBAgIUQ2hlY2sgdGhlIGxpbmUgYnJlYWtz\r\n"
              "-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(xml.GetChildAttrib("key-password"), "abc&#10;def");

    // Walking a list container with any-name searches.
    ASSERT_TRUE(xml.FindChildElem("acl-settings"));
    ASSERT_TRUE(xml.IntoElem());
    std::vector<std::string> names;
    // With no name, each call moves to the next child of any tag and returns false after the last
    // one, which ends the loop.
    while (xml.FindChildElem()) {
        EXPECT_EQ(xml.GetChildTagName(), "acl-entry");
        names.push_back(xml.GetChildAttrib("name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

TEST(Markup, SetAttribChangesOnlyThatAttribute)
{
    const std::string before = kConfig;
    const std::string passwordAttr = "password=\"q1v5y3e7s8i8e4d8j0x1aJ\"";
    // The attribute's offset lets the expected file be built by replacing just that span.
    const size_t at = before.find(passwordAttr);
    ASSERT_NE(at, std::string::npos);

    char dirTemplate[] = "/tmp/markup_testXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/KestrinAgentConfig.xml";
    std::ofstream(path, std::ios::binary) << before;

    CMarkup xml;
    ASSERT_TRUE(xml.Load(path));
    // With no name, FindElem takes the first element and passes over the declaration and the
    // leading comment.
    ASSERT_TRUE(xml.FindElem());
    ASSERT_TRUE(xml.FindChildElem("general-settings"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindChildElem("authentication"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.SetAttrib("password", ""));
    // Positions survive the change.
    EXPECT_EQ(xml.GetAttrib("username"), "svc@corp.example");
    EXPECT_EQ(xml.GetAttrib("password"), "");
    ASSERT_TRUE(xml.Save(path));

    std::string expected = before;
    expected.replace(at, passwordAttr.size(), "password=\"\"");
    // The declaration, comments, tabs, line ends and the quotes of every other attribute come back
    // byte for byte.
    EXPECT_EQ(ReadFile(path), expected);

    // A value with markup characters is escaped for its quote style and reads back as given;
    // a new attribute goes to the end of the start tag.
    ASSERT_TRUE(xml.SetAttrib("dnsdomain", "a'b\"c<&>"));
    EXPECT_EQ(xml.GetAttrib("dnsdomain"), "a'b\"c<&>");
    ASSERT_TRUE(xml.SetAttrib("added", "x\"y"));
    // In single quotes the apostrophe, <, & and > are escaped, the double quote stays literal and
    // the blanks around = are kept.
    EXPECT_NE(xml.GetDoc().find("dnsdomain = 'a&apos;b\"c&lt;&amp;&gt;'"), std::string::npos);
    // In double quotes the quote becomes &quot;, and the new attribute lands after password, just
    // before the closing slash.
    EXPECT_NE(xml.GetDoc().find("password=\"\" added=\"x&quot;y\"/>"), std::string::npos);
    CMarkup again(xml.GetDoc());
    ASSERT_TRUE(again.IsWellFormed());

    unlink(path.c_str());
    rmdir(dirTemplate);
}

TEST(Markup, RefusesDocumentsThatAreNotWellFormed)
{
    // In order: empty, blank only, unclosed, mismatched and crossed end tags, an unterminated
    // quote, an unquoted value, an open comment, text after the root, a lone end tag and an
    // unfinished start tag.
    const char* bad[] = {
        "",
        "   ",
        "<a>",
        "<a></b>",
        "<a><b></a></b>",
        "<a x=\"1></a>",
        "<a x=1></a>",
        "<a><!-- open </a>",
        "<a/>junk",
        "</a>",
        "<a x=\"1\"",
        "<a><!DOCTYPE a></a>",  // a declaration inside an element
    };
    // Each refused text must also fail every search and edit, and its attributes must read as
    // empty.
    for (const char* text : bad) {
        CMarkup xml(text);
        EXPECT_FALSE(xml.IsWellFormed()) << text;
        EXPECT_FALSE(xml.FindElem()) << text;
        EXPECT_FALSE(xml.FindChildElem("x")) << text;
        EXPECT_EQ(xml.GetAttrib("x"), "") << text;
        EXPECT_FALSE(xml.SetAttrib("x", "1")) << text;
    }
    // Accepted despite a leading UTF-8 byte-order mark, a DOCTYPE whose internal subset holds ]>
    // inside a quoted entity value, and a CDATA section holding markup.
    EXPECT_TRUE(CMarkup("\xEF\xBB\xBF<!DOCTYPE a [<!ENTITY x \"]>\">]><a><![CDATA[<x>]]></a>")
                    .IsWellFormed());
}

TEST(Markup, DataOfElements)
{
    CMarkup xml("<r><p>a&lt;b<!-- c --><![CDATA[&lt;]]></p><q><x/></q><e/></r>");
    ASSERT_TRUE(xml.FindElem("r"));
    ASSERT_TRUE(xml.FindChildElem("p"));
    // The entity is decoded, the comment is dropped and the CDATA text is kept as written, which
    // gives a<b&lt;.
    EXPECT_EQ(xml.GetChildData(), "a<b&lt;");
    ASSERT_TRUE(xml.FindChildElem("q"));
    EXPECT_EQ(xml.GetChildData(), "") << "an element with children has no data";
    ASSERT_TRUE(xml.FindChildElem("e"));
    EXPECT_EQ(xml.GetChildData(), "");
    EXPECT_FALSE(xml.FindChildElem());
    EXPECT_FALSE(xml.OutOfElem()) << "already at the top level";
}
