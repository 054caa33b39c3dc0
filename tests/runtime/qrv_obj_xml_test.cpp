// XML writer and reader of the object database: exact output, round trips, every reader limit
// and error text.
#include "common/runtime/qrv_obj_xml.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Writes in count mode, then in buffer mode, checking that both agree.
std::string Write(qrv_obj* top, int no_header = 0)
{
    // Count mode: with no file and no buffer position the writer adds to counted, which starts at
    // zero, the number of bytes it would write, not counting the terminating NUL.
    size_t counted = 0;
    EXPECT_EQ(qrv_obj_xml_do_print_xml(top, nullptr, nullptr, &counted, no_header), 0);
    // One byte past the count holds the NUL; filling with 0xAA lets a missing terminator or a
    // stray write show up at out[counted].
    std::string out(counted + 1, '\xAA');
    // Buffer mode: each byte written moves pos forward and takes one from room, so both are
    // checked against the count afterwards.
    char* pos = out.data();
    size_t room = out.size();
    EXPECT_EQ(qrv_obj_xml_do_print_xml(top, nullptr, &pos, &room, no_header), 0);
    // Both modes must agree: the bytes written in buffer mode equal the length counted before.
    EXPECT_EQ(static_cast<size_t>(pos - out.data()), counted);
    // room starts at counted + 1, so only the NUL's byte is left; for a 40-byte text room goes
    // from 41 to 1.
    EXPECT_EQ(room, 1u);
    EXPECT_EQ(out[counted], '\0');
    // Dropping the NUL leaves a std::string that compares equal to the expected text.
    out.resize(counted);
    return out;
}

// Owns a database read from text together with its allocation counters; stats is declared before
// db, so it is set up before the constructor body hands it to the reader.
struct Parsed {
    qrv_alloc_stats stats{};
    qrv_objdb* db = nullptr;
    // Receives the reader's messages; tests compare it whole, and several refusals leave it empty
    // and report only through the log.
    char err[QRV_OBJ_XML_ERR_SIZE];

    // db stays null when the reader refuses the text, so every test checks it before calling
    // root().
    explicit Parsed(const std::string& text) { db = qrv_obj_xml_from_buf(&stats, text.c_str(), 1024, err); }
    ~Parsed()
    {
        // Runs for failed reads too, so the leak check below also covers what a refused document
        // allocated.
        qrv_objdb_destruct(db);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
    // Meaningful only when db is not null; callers assert that first.
    qrv_obj* root() { return qrv_objdb_get_root_obj(db); }
};

// Same setup as the object tests: a tree rooted at "msg" whose every allocation must be released
// by TearDown.
class ObjXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = qrv_objdb_construct(&stats, "msg", QRV_OBJ_NO_ID, 1024);
        root = qrv_objdb_get_root_obj(db);
    }
    void TearDown() override
    {
        qrv_objdb_destruct(db);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
    qrv_alloc_stats stats{};
    qrv_objdb* db = nullptr;
    qrv_obj* root = nullptr;
};

// The expected text shows the writer's forms: a tab per depth, entry and Product values written as
// name attributes, member and other leaf values as text, the key "5" written as Number5, a
// childless valueless object self-closed, the leaf key ip___0 written as it is while both grp
// objects are written under their name.
const char kGolden[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<msg>\n"
    "\t<op>get</op>\n"
    "\t<cmd>status</cmd>\n"
    "\t<add_list>\n"
    "\t\t<entry name=\"a\"/>\n"
    "\t\t<entry name=\"b\"/>\n"
    "\t\t<entry name=\"c&lt;&amp;\" id=\"5\">\n"
    "\t\t\t<ip>1.2.3.4</ip>\n"
    "\t\t\t<user>x&quot;y'z &gt;</user>\n"
    "\t\t</entry>\n"
    "\t</add_list>\n"
    "\t<members>\n"
    "\t\t<member>m1</member>\n"
    "\t\t<member></member>\n"
    "\t</members>\n"
    "\t<Number5>x</Number5>\n"
    "\t<ip>1</ip>\n"
    "\t<ip___0>2</ip___0>\n"
    "\t<empty/>\n"
    "\t<Product name=\"p\"/>\n"
    "\t<grp>\n"
    "\t\t<x>1</x>\n"
    "\t</grp>\n"
    "\t<grp>\n"
    "\t\t<x>2</x>\n"
    "\t</grp>\n"
    "</msg>\n";

TEST_F(ObjXml, GoldenTreeAndRoundTrip)
{
    // Children are written in attachment order, which is the order of kGolden.
    qrv_obj_add_tag_value(root, "op", "get");
    qrv_obj_add_tag_value(root, "cmd", "status");
    qrv_obj* list = qrv_obj_add_tag(root, "add_list");
    qrv_obj_add_tag_value(list, "entry", "a");
    qrv_obj_add_tag_value(list, "entry", "b");
    // Built with value "c<&", id 5 and name "entry", then attached under the key "entry"; as the
    // third child of a list name its key becomes entry___2, which the read-back lookup uses.
    qrv_obj* c = qrv_obj_construct(&stats, list, "c<&", 5, "entry");
    qrv_obj_add_child(list, "entry", c);
    qrv_obj_add_tag_value(c, "ip", "1.2.3.4");
    // The quote and the closing angle bracket are escaped on output, the apostrophe is left as it
    // is, as kGolden shows.
    qrv_obj* user = qrv_obj_add_tag_value(c, "user", "x\"y'z >");
    user->m_id = 9;  // a leaf's id is not written
    qrv_obj* members = qrv_obj_add_tag(root, "members");
    qrv_obj_add_tag_value(members, "member", "m1");
    qrv_obj_add_tag(members, "member");
    // A name that starts with a digit is written with the Number prefix.
    qrv_obj_add_tag_value(root, "5", "x");
    qrv_obj_add_tag_value(root, "ip", "1");
    qrv_obj_add_tag_value(root, "ip", "2");
    qrv_obj_add_tag(root, "empty");
    qrv_obj_add_tag_value(root, "Product", "p");
    qrv_obj_add_tag_value(qrv_obj_add_tag(root, "grp"), "x", "1");
    qrv_obj_add_tag_value(qrv_obj_add_tag(root, "grp"), "x", "2");

    // Write checks count mode and buffer mode against each other before the text is compared.
    std::string text = Write(root);
    EXPECT_EQ(text, kGolden);
    // With no_header set only the first line, the XML declaration, is left out.
    EXPECT_EQ(Write(root, 1), std::string(kGolden).substr(strlen("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")));

    // Round trip: the written text read back and written again must give the same bytes.
    Parsed back(text);
    ASSERT_NE(back.db, nullptr) << back.err;
    EXPECT_STREQ(back.err, "");
    EXPECT_EQ(Write(back.root()), text);
    // The root takes its name from the top element.
    EXPECT_STREQ(back.root()->m_name, "msg");
    // The reader numbers list children too, so the third entry under add_list is found as
    // entry___2.
    qrv_obj* entry = qrv_obj_find_tag(qrv_obj_find_tag(back.root(), "add_list"), "entry___2");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(qrv_obj_get_value(entry), "c<&");
    EXPECT_EQ(entry->m_id, 5u);
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(entry, "user")), "x\"y'z >");
}

TEST_F(ObjXml, FileModeAndBufferHelperMatch)
{
    qrv_obj_add_tag_value(root, "op", "get");
    std::string expected = Write(root);

    // File mode: the file pointer is given and both buffer arguments are null.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qrv_obj_xml_do_print_xml(root, f, nullptr, nullptr, 0), 0);
    rewind(f);
    // Room for 16 bytes more than expected, so any extra output would show after resizing to what
    // fread returned.
    std::string fromFile(expected.size() + 16, '\0');
    fromFile.resize(fread(fromFile.data(), 1, fromFile.size(), f));
    fclose(f);
    EXPECT_EQ(fromFile, expected);

    char small[8], big[256];
    char* out;
    size_t len;
    // When the text fits the buffer the caller passes in, out points at that buffer and nothing is
    // allocated.
    ASSERT_EQ(qrv_obj_xml_to_xml_buf(&stats, root, 0, big, sizeof(big), &out, &len), 0);
    EXPECT_EQ(out, big);
    EXPECT_EQ(std::string(out, len), expected);
    // Eight bytes cannot hold the text, so out is a block charged to stats that must be freed with
    // len + 1 bytes, the NUL included, before TearDown checks the counters.
    ASSERT_EQ(qrv_obj_xml_to_xml_buf(&stats, root, 0, small, sizeof(small), &out, &len), 0);
    EXPECT_NE(out, small);
    EXPECT_EQ(std::string(out), expected);
    qrv_free(&stats, out, len + 1);
}

TEST_F(ObjXml, ShortBufferIsRefusedWithoutOverrun)
{
    qrv_obj_add_tag_value(root, "op", "get");
    std::string full = Write(root);
    std::string buf(full.size() + 8, '#');
    char* pos = buf.data();
    // room equals the text length, leaving no byte for the terminator.
    size_t room = full.size();  // one byte short of the NUL
    // A buffer too short for text plus NUL is refused with -1.
    EXPECT_EQ(qrv_obj_xml_do_print_xml(root, nullptr, &pos, &room, 0), -1);
    // The eight bytes past room keep their fill, so nothing was written beyond the room given.
    EXPECT_EQ(buf.substr(full.size()), std::string(8, '#'));
}

TEST_F(ObjXml, TopAttributesAndComplexAttributes)
{
    // The attribute table is put on the root directly; QRV_OBJ_ATTR_BUCKETS sets its bucket count.
    root->m_attrs = qrv_hash_construct(&stats, QRV_OBJ_ATTR_BUCKETS, nullptr, nullptr);
    EXPECT_EQ(Write(root, 1), "<msg >\n</msg>\n");  // an empty table still opens the tag form
    // Key and value lengths include the NUL: "v" takes 2 bytes and "1&2" takes 4.
    qrv_hash_insert(root->m_attrs, "v", 2, "1&2", 4);
    EXPECT_EQ(Write(root, 1), "<msg v=\"1&amp;2\" >\n</msg>\n");

    // id="-1" is read as no id, so the written entry has no id attribute; the name becomes the
    // value and is written back as name, and &quot; is decoded and escaped again.
    Parsed back("<doc a=\"1\"><entry name=\"e\" id=\"-1\" k=\"&quot;\"/></doc>");
    ASSERT_NE(back.db, nullptr) << back.err;
    EXPECT_STREQ(qrv_obj_get_attr(back.root(), "a"), "1");
    EXPECT_EQ(Write(back.root(), 1),
              "<doc a=\"1\" >\n\t<entry name=\"e\" k=\"&quot;\"/>\n</doc>\n");
}

TEST_F(ObjXml, LongValuesAreCutAtTheEscapeBuffer)
{
    // 0x40000 is 262144 bytes; the ampersand sits at index 262141.
    std::string value(0x40000, 'v');
    value[0x40000 - 3] = '&';  // "&amp;" no longer fits: the cut falls before it
    qrv_obj_add_tag_value(root, "big", value.c_str());
    std::string text = Write(root, 1);
    // The kept text is the first 262141 bytes: the ampersand and the two bytes after it are
    // dropped whole rather than writing part of an escape.
    EXPECT_EQ(text, "<msg>\n\t<big>" + value.substr(0, 0x40000 - 3) + "</big>\n</msg>\n");
}

// Attributes read from a document are kept as a list in table order, the order worked out once
// for elements that repeat the names of the one before. Each entry must write exactly as the same
// attributes put one by one into a table, and a table asked of a read element must hold them all.
TEST(ObjXmlRead, AttributesKeepTableOrder)
{
    // Each row becomes one entry element; the row of index 3 repeats x, so the read element and
    // the table both see a name given twice.
    const std::vector<std::vector<std::pair<std::string, std::string>>> rows = {
        {{"ip", "10.0.0.1"}, {"timeout", "20"}, {"user", "u"}},
        {{"ip", "10.0.0.2"}, {"timeout", "30"}, {"user", "v"}},  // the names of the row before
        {{"user", "w"}, {"timeout", "40"}, {"ip", "10.0.0.3"}},  // the same names, another order
        {{"x", "1"}, {"y", "2"}, {"x", "3"}},                    // a name given twice
        {{"x", "4"}, {"y", "5"}, {"x", "6"}},
        {{"k", "v"}},
    };
    // Twenty attributes, the most a tag may carry, as the 20 and 21 attribute cases of
    // LimitsAndErrors show.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 20; i++)
        many.push_back({"a" + std::to_string(i), std::to_string(i * 7)});
    // many is appended as the seventh row, index 6, so its entry is found as entry___6.
    auto all = rows;
    all.push_back(many);

    std::string text = "<doc><list>";
    qrv_alloc_stats stats{};
    // The reference tree is built by hand with a 0 fourth argument, its allocations charged to the
    // same counters as nothing else.
    qrv_objdb* heap = qrv_objdb_construct(&stats, "doc", QRV_OBJ_NO_ID, 0);
    qrv_obj* heap_list = qrv_obj_add_tag(qrv_objdb_get_root_obj(heap), "list");
    for (const auto& row : all) {
        text += "<entry name=\"n\"";
        // Each entry in the hand-built tree gets the value "n", matching the name="n" written into
        // the text.
        qrv_obj* e = qrv_obj_add_tag_value(heap_list, "entry", "n");
        qrv_hash* t = qrv_obj_attr_table(e);
        for (const auto& [k, v] : row) {
            text += " " + k + "=\"" + v + "\"";
            // Inserted in the row's order, so a name given twice is inserted twice and the table
            // settles which value and place it keeps.
            qrv_hash_insert(t, k.c_str(), static_cast<uint32_t>(k.size() + 1), v.c_str(),
                            static_cast<uint32_t>(v.size() + 1));
        }
        text += "/>";
    }
    text += "</list></doc>";

    Parsed p(text);
    ASSERT_NE(p.db, nullptr) << p.err;
    qrv_obj* list = qrv_obj_find_tag(p.root(), "list");
    ASSERT_NE(list, nullptr);
    // The read list and the hand-built list must write the same text, attribute order included.
    EXPECT_EQ(Write(list), Write(heap_list));

    // A table asked of a read element holds every attribute, and takes more in table order.
    qrv_obj* e = qrv_obj_find_tag(list, "entry___6");
    qrv_obj* he = qrv_obj_find_tag(heap_list, "entry___6");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(he, nullptr);
    // Asking a read element for its table must yield one that holds every attribute read for it.
    qrv_hash* t = qrv_obj_attr_table(e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_count, 20u);
    for (const auto& [k, v] : many)
        EXPECT_STREQ(qrv_obj_get_attr(e, k.c_str()), v.c_str()) << k;
    // The same new attribute goes into both tables; writing again must still agree, so the read
    // element's table places entries as a hand-built one does.
    for (qrv_hash* table : {t, qrv_obj_attr_table(he)})
        qrv_hash_insert(table, "b", 2, "new", 4);
    EXPECT_EQ(Write(list), Write(heap_list));
    // heap shares stats with nothing but itself, so after destructing it the counters must
    // balance.
    qrv_objdb_destruct(heap);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

TEST(ObjXmlRead, ShapesOfElements)
{
    // b gives x twice, and f has spaces both before and after its text.
    Parsed p("<a><b x=\"1\" y=\"2\" x=\"3\"/><c>t</c><c>u</c><d/><e></e><f>  lead and trail  </f></a>");
    ASSERT_NE(p.db, nullptr) << p.err;
    qrv_obj* b = qrv_obj_find_tag(p.root(), "b");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(qrv_obj_get_attr(b, "x"), "3");  // the later value wins
    EXPECT_STREQ(qrv_obj_get_attr(b, "y"), "2");
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(p.root(), "c")), "t");
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(p.root(), "c___0")), "u");
    // A self-closed element reads back with an empty value, not a null one.
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(p.root(), "d")), "");
    // Leading whitespace of character data is dropped while trailing whitespace is kept.
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(p.root(), "f")), "lead and trail  ");
    // d and e both write as self-closed elements, and c's second occurrence is written under its
    // numbered key.
    EXPECT_EQ(Write(p.root(), 1),
              "<a>\n\t<b/>\n\t<c>t</c>\n\t<c___0>u</c___0>\n\t<d/>\n\t<e/>\n"
              "\t<f>lead and trail  </f>\n</a>\n");
}

TEST(ObjXmlRead, EntitiesCommentsDeclarationsAndBytes)
{
    // Processing instructions, the declaration and DOCTYPE before the root are skipped, as are
    // comments inside it.
    Parsed p("<?BrightCloud x?>\n<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n"
             "<a><b k=\"&lt;&gt;&amp;&apos;&quot;&#65;&x\"/><!-- c1 -->\n"
             "<c>&lt;&gt;&amp;&apos;&quot;&#65;</c><!-- c2 --><d>\xff\xfe\xc3</d></a>");
    ASSERT_NE(p.db, nullptr) << p.err;
    // The five named entities are decoded; the numeric &#65; and the unknown &x are kept as
    // written.
    EXPECT_STREQ(qrv_obj_get_attr(qrv_obj_find_tag(p.root(), "b"), "k"), "<>&'\"&#65;&x");
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(p.root(), "c")), "<>&'\"&#65;");
    // Bytes that are not UTF-8 are carried as they are.
    EXPECT_STREQ(qrv_obj_get_value(qrv_obj_find_tag(p.root(), "d")), "\xff\xfe\xc3");
    // A comment never becomes a child object.
    EXPECT_EQ(qrv_obj_find_tag(p.root(), "!--"), nullptr);
}

TEST(ObjXmlRead, CharacterDataIsCut)
{
    kestrin::test::LogCapture log;
    // 300000 bytes of character data in one element.
    Parsed p("<a><b>" + std::string(300000, 'z') + "</b></a>");
    ASSERT_NE(p.db, nullptr) << p.err;
    // The value keeps 262143 bytes, 0x40000 minus one.
    EXPECT_EQ(std::string(qrv_obj_get_value(qrv_obj_find_tag(p.root(), "b"))),
              std::string(262143, 'z'));
    // Cutting character data is reported only in the log; the read still succeeds with an empty
    // error text.
    EXPECT_TRUE(log.Contains("value overflowed"));
    EXPECT_STREQ(p.err, "");
}

TEST(ObjXmlRead, SeveralRoots)
{
    // With two root elements the first becomes the root, whose value is its own name "a".
    Parsed two("<a><x>1</x></a>\n<b><y>2</y></b>");
    ASSERT_NE(two.db, nullptr);
    EXPECT_STREQ(qrv_obj_get_value(two.root()), "a");
    // Text after the root element does not make the read fail.
    Parsed junk("<a></a> trailing text");
    EXPECT_NE(junk.db, nullptr);
    // A second root that never ends fails the whole read, even though the first one is complete.
    Parsed brokenSecond("<a></a><b>");
    EXPECT_EQ(brokenSecond.db, nullptr);
    EXPECT_STREQ(brokenSecond.err, "Error: Corrupted XML buffer\n");
}

// n attributes named a0 to a(n-1), each with the value "v", each preceded by a space.
std::string Attrs(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += " a" + std::to_string(i) + "=\"v\"";
    return s;
}

// depth e elements inside r, so the deepest e is depth + 1 elements deep.
std::string Nested(int depth)
{
    std::string s = "<r>";
    for (int i = 0; i < depth; i++)
        s += "<e>";
    for (int i = 0; i < depth; i++)
        s += "</e>";
    return s + "</r>";
}

// Each t holds the text "x" and then the next t, so every level is a text element with a child.
std::string TextNested(int levels)
{
    std::string s = "<r>";
    for (int i = 0; i < levels; i++)
        s += "<t>x";
    for (int i = 0; i < levels; i++)
        s += "</t>";
    return s + "</r>";
}

// For levels t elements the error text names </t> levels - 2 times and then </r>; for 19 that is
// 17 lines plus one, 18 in all.
std::string TextNestedErrors(int levels)
{
    std::string s;
    for (int i = 2; i < levels; i++)
        s += "Error: end tag </t> not found\n";
    return s + "Error: end tag </r> not found\n";
}

// One reader case: the text, whether a database must come back, the exact error text and a line
// the log must hold.
struct ReadCase {
    const char* what;
    std::string text;
    bool ok;
    std::string err;  // the exact error text
    std::string log;  // a line the debug log must hold ("" for none checked)
};

TEST(ObjXmlRead, LimitsAndErrors)
{
    // A 31-byte key is the longest accepted; the 32-byte one is refused with messages naming 31 as
    // the limit.
    const std::string key31(31, 'k'), key32(32, 'k');
    // Values up to 1023 bytes are accepted; 1024 bytes are refused.
    const std::string val1023(1023, 'v'), val1024(1024, 'v');
    // Several refusals, such as empty text or a missing root end tag, leave the error text empty
    // and are seen only in the log.
    const ReadCase cases[] = {
        {"empty text", "", false, "", ""},
        {"declaration only", "<?xml version=\"1.0\"?>", false, "", ""},
        {"no root end tag", "<a><b/>", false, "", "Corrupted XML buffer, missing </a>"},
        {"root tag ends the text", "<a>", false, "Error: Corrupted XML buffer\n", ""},
        {"root end tag only inside a value", "<a><b x=\"1</a>", false,
         "Error: end tag </a> not found\n", "end tag </a> not found"},
        {"tag name 62", "<a><" + std::string(62, 'n') + ">1</" + std::string(62, 'n') + "></a>",
         true, "", ""},
        {"tag name 63", "<a><" + std::string(63, 'n') + "/></a>", false,
         "Error: Failed to parse begin tag\n", "Failed to parse begin tag"},
        {"key 31", "<a><b " + key31 + "=\"1\"/></a>", true, "", ""},
        {"key 32", "<a><b " + key32 + "=\"1\"/></a>", false,
         "Error: Key size 31 exceed max 31\nError: Key '" + key31 + "' too long!\n", ""},
        {"key not complete", "<a><b x></a>", false, "Error: key 'x' not complete!\n", ""},
        {"value 1023", "<a><b x=\"" + val1023 + "\"/></a>", true, "", ""},
        // The second message would not fit the error text and is dropped whole.
        {"value 1024", "<a><b x=\"" + val1024 + "\"/></a>", false,
         "Error: Value size 1023 exceed max 1023\n", ""},
        {"value not complete", "<a></a><b x=\"abc", false,
         "Error: Value 'abc' not complete!\nError: Corrupted XML buffer\n", ""},
        {"20 attributes", "<a><b" + Attrs(20) + " name=\"n\" id=\"1\"/></a>", true, "", ""},
        {"21 attributes", "<a><b" + Attrs(21) + "/></a>", false,
         "Error: Too many tag attributes!\n", "Too many tag attriutes!"},
        {"duplicates count", "<a><b" + Attrs(19) + " a0=\"w\" a1=\"w\"/></a>", false,
         "Error: Too many tag attributes!\n", ""},
        {"nested fault names each open element",
         "<a><b><c x></c></b></a>", false,
         "Error: key 'x' not complete!\nError: end tag </a> not found\n", "end tag </a> not found"},
        {"child without end tag", "<a><b><c/></a>", false, "Error: end tag </a> not found\n", ""},
        {"text ends inside text element", "<a></a><b><c>t", false, "",
         "Corrupted XML buffer, missing </b>"},
        {"empty name with attributes", "<a>< x=\"1\"/></a>", false,
         "Error: end_tag is invalid. There may be missing '<' or '>'\n",
         "end tag is invalid.  There may be missing '<' or '>'"},
        {"empty name with text", "<a><>t</></a>", false,
         "Error: end_tag is invalid. There may be missing '<' or '>'\n", ""},
        {"comment without end", "<a><b>1</b><!-- </a>", false,
         "Error: Missing end of comment!\nError: end tag </a> not found\n", ""},
        {"slash inside a tag", "<a><b x=\"1\" / ></a>", false, "Error: Failed to parse begin tag\n",
         ""},
        {"unterminated attribute tag", "<a></a><b x=\"1\"", false, "Error: Corrupted XML buffer\n",
         ""},
        {"unterminated begin tag", "<a></a><", false,
         "Error: Failed to parse begin tag\nError: Corrupted XML buffer\n", ""},
        {"unterminated end tag", "<a>t</a", false, "", "Corrupted XML buffer, missing </a>"},
        {"nesting 1024", Nested(1024), true, "", ""},
        {"nesting 1025", Nested(1025), false, "", "stack overflow in XML file: </e>"},
        {"text in text 18", TextNested(18), true, "", ""},
        // Each open text element reports its parent's missing end tag on the way out.
        {"text in text 19", TextNested(19), false, TextNestedErrors(19),
         "stack overflow in XML file: x</t>"},
    };
    // A new capture per case, at error level, so each case checks only its own log lines.
    for (const auto& c : cases) {
        kestrin::test::LogCapture log(KA_LOG_LEVEL_ERROR);
        Parsed p(c.text);
        // Only success or failure is compared here; the error text is printed to help when it
        // differs.
        EXPECT_EQ(p.db != nullptr, c.ok) << c.what << ": " << p.err;
        EXPECT_EQ(p.err, c.err) << c.what;
        // An empty log field means the log is not checked for that case.
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log)) << c.what << ": " << log.Text();
        }
    }
}

// Each call lacks one argument: the counters, the text or the error buffer.
TEST(ObjXmlRead, MissingArguments)
{
    qrv_alloc_stats stats{};
    char err[QRV_OBJ_XML_ERR_SIZE] = "stale";
    EXPECT_EQ(qrv_obj_xml_from_buf(nullptr, "<a></a>", 1024, err), nullptr);
    EXPECT_EQ(qrv_obj_xml_from_buf(&stats, nullptr, 1024, err), nullptr);
    EXPECT_EQ(qrv_obj_xml_from_buf(&stats, "<a></a>", 1024, nullptr), nullptr);
    // Nothing is allocated before a missing argument is refused.
    EXPECT_EQ(stats.m_allocated, 0u);
}

TEST(ObjXmlRead, IdsAndNameAttribute)
{
    // Ids come from the id attribute on any element, the root included.
    Parsed p("<a id=\"7\"><g name=\"grp\" id=\"42\"><u>1</u></g><h id=\"-1\"/><i id=\"99999999999\"/></a>");
    ASSERT_NE(p.db, nullptr) << p.err;
    EXPECT_EQ(p.root()->m_id, 7u);
    qrv_obj* g = qrv_obj_find_tag(p.root(), "g");
    EXPECT_STREQ(qrv_obj_get_value(g), "grp");
    EXPECT_EQ(g->m_id, 42u);
    EXPECT_EQ(g->m_attrs, nullptr);  // name and id are not kept as attributes
    // A negative id is read as no id.
    EXPECT_EQ(qrv_obj_find_tag(p.root(), "h")->m_id, QRV_OBJ_NO_ID);
    // An id too large for the field is capped at 0x7FFFFFFF rather than refused.
    EXPECT_EQ(qrv_obj_find_tag(p.root(), "i")->m_id, 0x7FFFFFFFu);
}

}  // namespace

namespace {

// The buffer helper writes in one pass, moving from the inline buffer to a growing block; its
// text is the one counting and then writing gives, across several growths of the block.
TEST(ObjXmlWrite, OnePassMatchesCountThenWrite)
{
    // One entry fits the 4096-byte inline buffer; 2000 and 9000 entries make the block grow
    // several times.
    for (int entries : {1, 40, 2000, 9000}) {
        SCOPED_TRACE(entries);
        qrv_alloc_stats stats{};
        qrv_objdb* db = qrv_objdb_construct(&stats, "ip_users", QRV_OBJ_NO_ID, 1024);
        qrv_obj* list = qrv_obj_add_tag(qrv_objdb_get_root_obj(db), "add_list");
        for (int i = 0; i < entries; i++) {
            // Each value holds characters that escaping lengthens, so counted and written sizes
            // differ from the raw ones.
            qrv_obj* e = qrv_obj_add_tag_value(list, "entry", ("u<" + std::to_string(i) + ">&\"x\"").c_str());
            qrv_obj_add_tag_value(e, "ip", ("10.0." + std::to_string(i)).c_str());
        }
        const std::string expected = Write(qrv_objdb_get_root_obj(db));
        char inline_buf[4096];
        char* out;
        size_t len;
        ASSERT_EQ(qrv_obj_xml_to_xml_buf(&stats, qrv_objdb_get_root_obj(db), 0, inline_buf,
                                         sizeof(inline_buf), &out, &len), 0);
        // The inline buffer is used exactly when the text is shorter than it, leaving a byte for
        // the NUL.
        EXPECT_EQ(out == inline_buf, expected.size() < sizeof(inline_buf));
        EXPECT_EQ(std::string(out, len), expected);
        // The terminator follows the text but is not counted in len.
        EXPECT_EQ(out[len], '\0');
        // Only an allocated block is freed, with len + 1 bytes to match what was charged.
        if (out != inline_buf)
            qrv_free(&stats, out, len + 1);
        qrv_objdb_destruct(db);
        EXPECT_EQ(stats.m_allocated, stats.m_freed);
    }
}

}  // namespace

namespace {

// Documents of the differential table: every path of the reader, around the places where its
// scans change pace (16-byte steps, the last bytes of the text) and where its shortcuts stop.
std::vector<std::string> ReaderDocs()
{
    // The order matters: document i is checked against kReaderResults[i].
    std::vector<std::string> d = {
        "<a><b>text</b><c>t&amp;u &lt;v&gt; &quot;&apos; &x; &#65;</c></a>",
        "<a><b>trailing  \n\t</b><c>\n  leading</c></a>",
        "<a><b>x</c></a>",
        "<a><b>x</b ></b></a>",
        "<a><b>x<c>y</c>z</b></a>",
        "<a><b>x<c/>y<d k=\"1\"/>z</b></a>",
        "<a><b>x<!-- c -->y</b></a>",
        "<a><b>x</b><!-- c --><b>y</b> <!--c2--> <b>z</b></a>",
        "<a><b/><b></b><b k=\"v\"/><b k=\"v\"></b><b name=\"n\" id=\"7\"/></a>",
        "<a><e name=\"0123456789abcde\" k=\"0123456789abcdef\" l=\"0123456789abcdefg\"/></a>",
        "<a><e name=\"&lt;tag&gt;\" k=\"a&amp;b\" l=\"&quot;q&quot;\" m=\"&#38;&\"/></a>",
        "<a><e k=\"1\" k=\"2\" name=\"x\" name=\"y\" id=\"3\" id=\"4\"/></a>",
        "<a><e k=1 l=\"2\"/></a>",
        "<a><e  k = \"1\"   l=\"2\"  /></a>",
        "<a><e k=\"v>w\"/></a>",
        "<a><e\tk=\"1\"/></a>",
        "<a><e k=\"1\"\n/></a>",
        "<a><0123456789012345678901234567890123456789>v</0123456789012345678901234567890123456789></a>",
        "<a><list><entry name=\"x\"/><entry name=\"y\"><ip>1</ip><ip>2</ip></entry><member>m</member><member>n</member></list></a>",
        "<a><x___0>1</x___0><x>2</x><x>3</x><entry___0/><entry/></a>",
        "<a><k0/><k1/><k2/><k3/><k4/><k5/><k6/><k7/><k8/><k9/><k3>again</k3><k3>more</k3></a>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<?BrightCloud v=\"&lt;\"?>\n<a id=\"5\" r=\"1\"><b>t</b></a>\n",
        "<a></a><b><c>1</c></b>",
        "<a></a>tail<b/>",
        "<a k=\"1\"/>",
        "<a><b>t</b></a",
        "<a><b>t</b>",
        "<a><b>t",
        "<a><b>t</",
        "<a><b>t</b",
        "<a><b k=\"1",
        "<a><b k",
        "<a>< k=\"1\"/></a>",
        "<a><>t</></a>",
        "<a><b>&amp</b><c>&</c><d>&lt</d></a>",
        "<r><e><e><t>x</t></e></e></r>",
        "<a>\n  <b>\n    <c>deep text that runs past sixteen bytes</c>\n  </b>\n</a>\n",
        "<a><b>0123456789abcdef</b><c>0123456789abcde</c><d>0123456789abcdefg</d></a>",
        "<a><b>x</b></a><!-- after -->",
        "<a><b>x</b><!-- unterminated </a>",
        "<a>  <!-- lead --><b>x</b></a>",
        "<a><b><!-- first --><c>x</c></b></a>",
        "<a><b>x</b>  </a>",
        "<a>text at root</a>",
        "<a>text <b>and</b> more</a>",
        "<<a><<b>x</b></a>",
        "<a/><b/>",
        "<a><b id=\"-2\" name=\"\"/><c id=\"x\"/><d id=\"  12\"/><e id=\"99999999999\"/></a>",
    };
    // Text elements just inside and past the nesting limit.
    for (int depth : {1022, 1023, 1024}) {
        // Text elements under 1022, 1023 and 1024 e elements; with r and t around them the last
        // one passes the nesting limit and is refused.
        std::string s = "<r>";
        for (int i = 0; i < depth; i++)
            s += "<e>";
        s += "<t>x</t>";
        for (int i = 0; i < depth; i++)
            s += "</e>";
        d.push_back(s + "</r>");
    }
    // A document whose last bytes end a text element, value and name inside the final 16 bytes.
    for (int pad = 0; pad < 18; pad++)
        d.push_back("<a><b k=\"" + std::string(pad, 'v') + "\">" + std::string(pad, 't') + "</b></a>");
    // Attribute sets whose table order takes from one bucket to all of them, names given twice,
    // a name of 15 bytes (a 16-byte key), and the most attributes a tag may have.
    d.push_back("<a><e ip=\"1\" timeout=\"2\"/><e timeout=\"2\" ip=\"1\"/><e b=\"1\" a=\"2\"/>"
                "<e x=\"1\" yy=\"2\" zzz=\"3\"/><e k=\"1\" l=\"2\" k=\"3\" l=\"4\" k=\"5\"/>"
                "<e p0=\"\" p1=\"\" p2=\"\" p3=\"\" p4=\"\"/><e abcdefghijklmno=\"1\" "
                "abcdefghijklmnp=\"2\" abcdefghijklmn=\"3\"/><e c=\"1\" name=\"n\" d=\"2\">t</e></a>");
    // Twenty attributes given in descending order, so the table order rather than the text order
    // decides how they are written.
    std::string many = "<a><e";
    for (int i = 19; i >= 0; i--)
        many += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    // A second element f with twenty empty attributes qa to qt and a child g, so a full attribute
    // set is followed by children.
    d.push_back(many + "/><f");
    for (int i = 0; i < 20; i++)
        d.back() += " q" + std::string(1, static_cast<char>('a' + i)) + "=\"\"";
    d.back() += "><g/></f></a>";
    return d;
}

// The tree as one line: key[value]#id{attributes in table order}(children), "-" for none.
void DumpObj(std::string& out, qrv_obj* o, const char* key)
{
    // The root has no key and is written as "-".
    out += key ? key : "-";
    // The name is added after "~" only when it differs from the key, as for numbered keys; the
    // root always shows it.
    if (o->m_name && (!key || strcmp(o->m_name, key) != 0))
        out += std::string("~") + o->m_name;
    // "-" marks a null value, so an empty value "[]" is told apart from none.
    out += o->m_value ? "[" + std::string(o->m_value) + "]" : "-";
    if (o->m_id != QRV_OBJ_NO_ID)
        out += "#" + std::to_string(o->m_id);
    // Marks objects that were read with an attribute name given more than once.
    if (o->m_flags & QRV_OBJ_FLAG_DUP_ATTR)
        out += "!dup";
    if (o->m_attrs) {
        out += "{";
        qrv_obj_attr_iter it;
        // Attributes are listed in the order the attribute iterator gives, the table order.
        qrv_obj_attr_iter_init(&it, o);
        while (qrv_hash_entry* e = qrv_obj_attr_iter_next(&it))
            out += std::string(reinterpret_cast<const char*>(qrv_hash_entry_key(e))) + "=" +
                   static_cast<const char*>(qrv_hash_entry_value(e)) + ";";
        out += "}";
    }
    qrv_obj_iter* it = qrv_obj_iter_construct(o);
    const char* ck;
    qrv_obj* c;
    bool any = false;
    // Children follow in parentheses, separated by spaces, each dumped with its key.
    while (qrv_obj_iter_next(it, &ck, &c) == 0) {
        out += any ? " " : "(";
        any = true;
        DumpObj(out, c, ck);
    }
    qrv_obj_iter_destruct(it);
    if (any)
        out += ")";
}

// What the reader made of each of ReaderDocs (DumpObj of the tree, or "none"; then " | " and
// the error text when there is one), as recorded from the reader before it took its shortcuts
// (values and character data left in the text, scans sixteen bytes a step, text elements read
// in one go). Any change here is a change of what the reader accepts or builds.
const char* const kReaderResults[] = {
        "-~a[a](b[text] c[t&u <v> \"' &x; &#65;])",
        "-~a[a](b[trailing  \n\t] c[leading])",
        "none | Error: end tag </b> not found\nError: end tag </a> not found\n",
        "none | Error: end tag <//b> not found\nError: end tag </b> not found\nError: end tag <"
        "/a> not found\n",
        "-~a[a](b[x] c[y] b___0~b[z])",
        "-~a[a](b[x] c[] b___0~b[y] d[]{k=1;} b___1~b[z])",
        "none | Error: key 'y</b' not complete!\nError: end tag </a> not found\n",
        "-~a[a](b[x] b___0~b[y] b___1~b[z])",
        "-~a[a](b[] b___0~b[] b___1~b[]{k=v;} b___2~b[]{k=v;} b___3~b[n]#7)",
        "-~a[a](e[0123456789abcde]{l=0123456789abcdefg;k=0123456789abcdef;})",
        "-~a[a](e[<tag>]{m=&#38;&;l=\"q\";k=a&b;})",
        "-~a[a](e[y]#4!dup{k=2;})",
        "none | Error: key '2\"/' not complete!\n",
        "-~a[a](e[]{l=2;k=1;})",
        "none | Error: key 'w\"/' not complete!\n",
        "-~a[a](e\tk=\"1\"[])",
        "-~a[a](e[]{k=1;})",
        "-~a[a](0123456789012345678901234567890123456789[v])",
        "-~a[a](list[](entry___0~entry[x] entry___1~entry[y](ip[1] ip___0~ip[2]) member___2~mem"
        "ber[m] member___3~member[n]))",
        "-~a[a](x___0[1] x[2] x___1~x[3] entry___0[] entry___2~entry[])",
        // Recorded as "... k3___0~k3[again] k3[more]": the numbered key of a repeated name was
        // put where lookups do not look, so the next repeat took the plain key a second time.
        "-~a[a](k0[] k1[] k2[] k3[] k4[] k5[] k6[] k7[] k8[] k9[] k3___0~k3[again] k3___1~k3[more])",
        "-~a[a]#5{r=1;}(b[t])",
        "-~a[a]",
        "none | Error: Corrupted XML buffer\n",
        "none | Error: Corrupted XML buffer\n",
        "none",
        "none",
        "none",
        "none",
        "none",
        "none",
        "none",
        "none | Error: end_tag is invalid. There may be missing '<' or '>'\n",
        "none | Error: end_tag is invalid. There may be missing '<' or '>'\n",
        "-~a[a](b[&amp] c[&] d[&lt])",
        "-~r[r](e[](e[](t[x])))",
        "-~a[a](b[](c[deep text that runs past sixteen bytes]))",
        "-~a[a](b[0123456789abcdef] c[0123456789abcde] d[0123456789abcdefg])",
        "-~a[a](b[x])",
        "none | Error: Missing end of comment!\nError: end tag </a> not found\n",
        "-~a[a](b[x])",
        "-~a[a](b[](c[x]))",
        "-~a[a](b[x])",
        "-~a[a](a[text at root])",
        "-~a[a](a[text ] b[and] a___0~a[more])",
        "-~a[a](b[x])",
        "none",
        "-~a[a](b[]#4294967294 c[]#0 d[]#12 e[]#2147483647)",
        nullptr,  // nested text element: built below
        nullptr,  // nested text element: built below
        "none | Error: end tag </e> not found\n",
        "-~a[a](b[]{k=;})",
        "-~a[a](b[t])",
        "-~a[a](b[tt])",
        "-~a[a](b[ttt])",
        "-~a[a](b[tttt])",
        "-~a[a](b[ttttt])",
        "-~a[a](b[tttttt])",
        "-~a[a](b[ttttttt])",
        "-~a[a](b[tttttttt])",
        "-~a[a](b[ttttttttt])",
        "-~a[a](b[tttttttttt])",
        "-~a[a](b[ttttttttttt])",
        "-~a[a](b[tttttttttttt])",
        "-~a[a](b[ttttttttttttt])",
        "-~a[a](b[tttttttttttttt])",
        "-~a[a](b[ttttttttttttttt])",
        "-~a[a](b[tttttttttttttttt])",
        "-~a[a](b[ttttttttttttttttt])",
        "-~a[a](e[]{timeout=2;ip=1;} e___0~e[]{timeout=2;ip=1;} e___1~e[]{a=2;b=1;} "
        "e___2~e[]{yy=2;x=1;zzz=3;} e___3~e[]!dup{l=4;k=5;} e___4~e[]{p0=;p1=;p3=;p2=;p4=;} "
        "e___5~e[]{abcdefghijklmnp=2;abcdefghijklmno=1;abcdefghijklmn=3;} e___6~e[t])",
        "-~a[a](e[]{a1=1;a2=2;a14=14;a3=3;a11=11;a18=18;a5=5;a15=15;a7=7;a13=13;a0=0;a4=4;a8=8;"
        "a16=16;a17=17;a10=10;a19=19;a12=12;a6=6;a9=9;} f[]{qj=;qm=;qh=;qs=;qq=;qd=;qg=;qa=;qi=;"
        "qe=;qc=;qo=;qb=;qf=;qk=;qp=;ql=;qn=;qr=;qt=;}(g[]))",
};

// For depth 1 the result is "-~r[r](e[](t[x]))": one closing parenthesis per e and one for r.
std::string NestedTextResult(int depth)
{
    std::string s = "-~r[r](";
    for (int i = 0; i < depth; i++)
        s += "e[](";
    return s + "t[x]" + std::string(static_cast<size_t>(depth) + 1, ')');
}

TEST(ObjXmlRead, SameTreesAndErrorsAsRecorded)
{
    const std::vector<std::string> docs = ReaderDocs();
    // Equal sizes keep each document lined up with its recorded result.
    ASSERT_EQ(docs.size(), std::size(kReaderResults));
    // The two null results belong to depths 1022 and 1023, taken in that order; depth 1024 has its
    // own recorded text.
    int nested = 1022;  // the depth of the next nested text element's document
    for (size_t i = 0; i < docs.size(); i++) {
        Parsed p(docs[i]);
        std::string got = "none";
        if (p.db) {
            got.clear();
            DumpObj(got, p.root(), nullptr);
        }
        // The error text is appended whenever it is set, even after a successful read.
        if (p.err[0])
            got += " | " + std::string(p.err);
        std::string expected = kReaderResults[i] ? kReaderResults[i] : NestedTextResult(nested++);
        // Only the first 200 bytes of a document are printed, as some are thousands of bytes long.
        EXPECT_EQ(got, expected) << "document " << i << ": " << docs[i].substr(0, 200);
    }
}

}  // namespace

namespace {

// A tree with a value of every kind in every form the writer knows.
void FillWriterTree(qrv_alloc_stats* stats, qrv_obj* root)
{
    // Well-formed UTF-8 multi-byte sequences are written unchanged.
    qrv_obj_add_tag_value(root, "utf8", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
    // A control character makes the writer refuse the value and write the element empty.
    qrv_obj_add_tag_value(root, "ctl", "a\x01" "b");
    // Markup characters are escaped, the apostrophe excepted.
    qrv_obj_add_tag_value(root, "esc", "<a href=\"x\">&'</a>");
    qrv_obj* members = qrv_obj_add_tag(root, "members");
    qrv_obj_add_tag_value(members, "member", "ok & fine");
    // The second member's control character is refused, so it writes as an empty member.
    qrv_obj_add_tag_value(members, "member", "bad\x02");
    qrv_obj* list = qrv_obj_add_tag(root, "list");
    // Bytes that are not UTF-8 are refused, so this entry's name attribute is written empty.
    qrv_obj* e = qrv_obj_add_tag_value(list, "entry", "\xff\xfe");
    qrv_hash* t = qrv_obj_attr_table(e);
    // Attribute values are escaped like element values: "v<" becomes "v&lt;".
    qrv_hash_insert(t, "k", 2, "v<", 3);
    e = qrv_obj_add_tag_value(list, "entry", "name \"q\"");
    // The id is written after the name attribute and before the other attributes.
    e->m_id = 42;
    t = qrv_obj_attr_table(e);
    // A refused attribute value is written as k="", the fourth refused value after ctl, the second
    // member and the first entry's name.
    qrv_hash_insert(t, "k", 2, "ctl\x03", 5);
    qrv_hash_insert(t, "ip", 3, "10.0.0.1", 9);
    e = qrv_obj_add_tag_value(list, "entry", "many");
    t = qrv_obj_attr_table(e);
    // Thirty attributes, more than the reader takes for one tag; the writer writes every one of
    // them in table order.
    for (int i = 0; i < 30; i++) {
        char k[8], v[8];
        snprintf(k, sizeof k, "a%d", i);
        snprintf(v, sizeof v, "%d&", i);
        qrv_hash_insert(t, k, (uint32_t)strlen(k) + 1, v, (uint32_t)strlen(v) + 1);
    }
    // A key starting with a digit is written as Number7up.
    qrv_obj_add_tag_value(e, "7up", "digit");
    // An empty value with id 3 writes as a self-closed Prod element with only its id.
    qrv_obj* empty = qrv_obj_construct(stats, nullptr, "", 3, "Prod");
    qrv_obj_add_child(list, "Prod", empty);
    qrv_obj_add_tag_value(qrv_obj_add_tag(root, "grp"), "x", "1");
}

// The text of FillWriterTree's tree as the writer made it piece by piece, before it wrote each
// line in one go: values refused (control characters, bytes that are not UTF-8) are written
// empty, escaped values, the digit rule, many attributes in table order.
const char kWriterText[] =
    "<doc>\n"
    "\t<utf8>\xc3""\xa9""t\xc3""\xa9"" \xe2""\x82""\xac""</utf8>\n"
    "\t<ctl></ctl>\n"
    "\t<esc>&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;</esc>\n"
    "\t<members>\n"
    "\t\t<member>ok &amp; fine</member>\n"
    "\t\t<member></member>\n"
    "\t</members>\n"
    "\t<list>\n"
    "\t\t<entry name=\"\" k=\"v&lt;\"/>\n"
    "\t\t<entry name=\"name &quot;q&quot;\" id=\"42\" ip=\"10.0.0.1\" k=\"\"/>\n"
    "\t\t<entry name=\"many\" a25=\"25&amp;\" a1=\"1&amp;\" a2=\"2&amp;\" a21=\"21&amp;\" a28"
    "=\"28&amp;\" a14=\"14&amp;\" a3=\"3&amp;\" a11=\"11&amp;\" a18=\"18&amp;\" a5=\"5&amp;\""
    " a15=\"15&amp;\" a23=\"23&amp;\" a7=\"7&amp;\" a13=\"13&amp;\" a26=\"26&amp;\" a0=\"0&am"
    "p;\" a4=\"4&amp;\" a8=\"8&amp;\" a16=\"16&amp;\" a17=\"17&amp;\" a10=\"10&amp;\" a19=\"1"
    "9&amp;\" a27=\"27&amp;\" a29=\"29&amp;\" a12=\"12&amp;\" a20=\"20&amp;\" a6=\"6&amp;\" a"
    "22=\"22&amp;\" a9=\"9&amp;\" a24=\"24&amp;\">\n"
    "\t\t\t<Number7up>digit</Number7up>\n"
    "\t\t</entry>\n"
    "\t\t<Prod id=\"3\"/>\n"
    "\t</list>\n"
    "\t<grp>\n"
    "\t\t<x>1</x>\n"
    "\t</grp>\n"
    "</doc>\n";

TEST(ObjXmlWrite, EveryFormAndValueAsRecorded)
{
    kestrin::test::LogCapture log(KA_LOG_LEVEL_ERROR);
    qrv_alloc_stats stats{};
    qrv_objdb* db = qrv_objdb_construct(&stats, "doc", QRV_OBJ_NO_ID, 1024);
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    FillWriterTree(&stats, root);
    EXPECT_EQ(Write(root, 1), kWriterText);  // count mode, then buffer mode
    // Four values refused, in each of the two runs.
    EXPECT_EQ(log.Count("XML writer: refused a value"), 8u) << log.Text();

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // File mode with no_header set must give the same bytes as the buffer text.
    EXPECT_EQ(qrv_obj_xml_do_print_xml(root, f, nullptr, nullptr, 1), 0);
    rewind(f);
    std::string fromFile(sizeof(kWriterText) + 16, '\0');
    fromFile.resize(fread(fromFile.data(), 1, fromFile.size(), f));
    fclose(f);
    EXPECT_EQ(fromFile, kWriterText);

    // Sixty-four bytes cannot hold kWriterText, so out is an allocated block that must be freed
    // with len + 1 bytes.
    char inline_buf[64];
    char* out;
    size_t len;
    ASSERT_EQ(qrv_obj_xml_to_xml_buf(&stats, root, 1, inline_buf, sizeof(inline_buf), &out, &len), 0);
    EXPECT_EQ(std::string(out, len), kWriterText);
    qrv_free(&stats, out, len + 1);
    // The tree and the block are both released, so the counters must balance.
    qrv_objdb_destruct(db);
    EXPECT_EQ(stats.m_allocated, stats.m_freed);
}

}  // namespace
