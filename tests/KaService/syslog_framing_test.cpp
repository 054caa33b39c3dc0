// Framing of syslog TCP streams and splitting of UDP datagrams.
#include "KaService/Monitors/Syslog/SyslogDatagram.h"
#include "KaService/Monitors/Syslog/SyslogFramer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// msgs holds each message exactly as the framer emitted it, and rc is the result of the last Feed.
struct Framed {
    std::vector<std::string> msgs;  // each with its given length (NULs kept)
    int rc = 0;
};

// Feeds the segments one after the other, as separate reads, until one asks to close.
Framed FeedSegments(KaSyslogFramer& framer, const std::vector<std::string>& segments)
{
    Framed out;
    for (const std::string& seg : segments) {
        // The segment is copied straight into the framer's buffer at WritePtr, so it must fit in
        // Room first.
        EXPECT_LE(seg.size(), framer.Room());
        memcpy(framer.WritePtr(), seg.data(), seg.size());
        out.rc = framer.Feed(static_cast<uint32_t>(seg.size()),
                             [&](const char* m, uint32_t n) { out.msgs.emplace_back(m, n); });
        // Feeding stops at the first nonzero result, leaving later segments unfed.
        if (out.rc != 0)
            break;
    }
    return out;
}

struct FrameCase {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> expected;
    int rc;
    uint32_t pending;
};

TEST(SyslogFramer, FramesStreams)
{
    using S = std::string;
    // An octet frame comes out with its count prefix, and a newline message comes out with its
    // line feed turned into a NUL kept in the length: "<13>x\n" gives the 6 bytes "<13>x\0". In
    // the waiting case, the 9 bytes of "<1>no end" stay pending. 9000 is beyond the 8,192-byte
    // limit.
    const std::vector<FrameCase> cases = {
        {"octet frame then newline message in one segment",
         {"5 hello<13>x\n"},
         {"5 hello", S("<13>x\0", 6)},
         0, 0},
        {"newline message over two segments",
         {"<13>Login us", "er=bob\n"},
         {S("<13>Login user=bob\0", 19)},
         0, 0},
        {"octet frame over two segments", {"11 hello", " world"}, {"11 hello world"}, 0, 0},
        {"count split from its message", {"1", "2 abcdefghijkl"}, {"12 abcdefghijkl"}, 0, 0},
        {"octet frame without a space", {"3abc"}, {"3abc"}, 0, 0},
        {"junk skipped up to a < or a digit", {"xx \r<1>a\n"}, {S("<1>a\0", 5)}, 0, 0},
        {"count 0 scans on after the digits", {"0<1>b\n"}, {S("<1>b\0", 5)}, 0, 0},
        {"unterminated message waits", {"<1>no end"}, {}, 0, 9},
        {"count beyond int32 closes", {"99999999999 x"}, {}, -1, 0},
        {"announced frame longer than the limit closes", {"9000 abc"}, {}, -1, 0},
    };
    for (const FrameCase& c : cases) {
        KaSyslogFramer framer;
        Framed got = FeedSegments(framer, c.segments);
        EXPECT_EQ(got.rc, c.rc) << c.name;
        EXPECT_EQ(got.msgs, c.expected) << c.name;
        // Pending is checked only when the framer did not ask to close.
        if (c.rc == 0) {
            EXPECT_EQ(framer.Pending(), c.pending) << c.name;
        }
    }
}

TEST(SyslogFramer, MessageWithoutNewlineAtTheLimitCloses)
{
    KaSyslogFramer framer;
    std::string first = "<1>" + std::string(8000, 'a');  // 8,003 bytes, then 189 more
    Framed got = FeedSegments(framer, {first, std::string(189, 'b')});
    EXPECT_EQ(got.rc, -1);  // 8,192 bytes with no line feed: 8,193 > 8,192
    EXPECT_TRUE(got.msgs.empty());

    KaSyslogFramer fits;
    got = FeedSegments(fits, {"<1>" + std::string(8187, 'a') + "\n"});  // 8,191 bytes + LF
    EXPECT_EQ(got.rc, 0);
    ASSERT_EQ(got.msgs.size(), 1u);
    // 8,191 is "<1>" plus 8,187 'a' (8,190 bytes) plus the NUL that replaced the line feed.
    EXPECT_EQ(got.msgs[0].size(), 8191u);
}

TEST(SyslogFramer, OctetFrameFillingTheWholeBufferIsParsed)
{
    // "8187 " + 8,187 bytes = 8,192: the frame's copy still has room for its NUL.
    KaSyslogFramer framer;
    std::string frame = "8187 " + std::string(8187, 'z');
    ASSERT_EQ(frame.size(), KA_SYSLOG_MAX_MSG_LEN);
    // Splitting at 4,000 makes the frame span two reads; it comes out whole with its "8187 "
    // prefix.
    Framed got = FeedSegments(framer, {frame.substr(0, 4000), frame.substr(4000)});
    EXPECT_EQ(got.rc, 0);
    ASSERT_EQ(got.msgs.size(), 1u);
    EXPECT_EQ(got.msgs[0], frame);
    EXPECT_EQ(framer.Pending(), 0u);
}

TEST(SyslogFramer, ManyFramesAcrossArbitrarySplits)
{
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        std::string body = "<13>Login user=u" + std::to_string(i);
        // Even messages are octet-counted and odd ones end in a line feed, so the expected list
        // mirrors the framer's two output forms.
        if (i % 2 == 0) {
            stream += std::to_string(body.size()) + " " + body;
            expected.push_back(std::to_string(body.size()) + " " + body);
        } else {
            stream += body + "\n";
            expected.push_back(body + std::string(1, '\0'));
        }
    }
    // With chunks from 1 byte up, counts, spaces and line feeds fall on every kind of read
    // boundary; 1-byte chunks even split a count's digits.
    for (size_t chunk : {1u, 7u, 100u, 4096u}) {
        KaSyslogFramer framer;
        std::vector<std::string> segs;
        for (size_t off = 0; off < stream.size(); off += chunk)
            segs.push_back(stream.substr(off, chunk));
        Framed got = FeedSegments(framer, segs);
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.msgs, expected) << "chunk " << chunk;
    }
}

std::vector<std::string> Split(std::string datagram)
{
    std::vector<char> buf(datagram.begin(), datagram.end());
    // The extra byte lies past the datagram's length, so the NUL the splitter writes after the
    // last message stays inside buf; the callback checks that NUL for every piece.
    buf.push_back('x');  // the byte the splitter terminates
    std::vector<std::string> out;
    KaSyslogSplitDatagram(buf.data(), static_cast<uint32_t>(datagram.size()),
                          [&](const char* m, uint32_t n) {
                              EXPECT_EQ(m[n], '\0');
                              out.emplace_back(m, n);
                          });
    return out;
}

TEST(SyslogDatagram, SplitsAtLineFeeds)
{
    using S = std::string;
    using V = std::vector<std::string>;
    EXPECT_EQ(Split("a\nbb\nccc"), (V{"a", "bb", "ccc"}));
    // The CR before each line feed comes out as a NUL kept in the length, and a trailing line feed
    // yields a final empty message.
    EXPECT_EQ(Split("a\r\nb\r\n"), (V{S("a\0", 2), S("b\0", 2), ""}));
    EXPECT_EQ(Split("\nx"), (V{"", "x"}));
    EXPECT_EQ(Split("one"), (V{"one"}));
    // An empty datagram still yields one empty message.
    EXPECT_EQ(Split(""), (V{""}));
}

}  // namespace
