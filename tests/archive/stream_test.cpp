// The extraction that follows an archive while it arrives: the archive is written piece by
// piece as a download writes it, the streamed entries are checked against the central
// directory, and the result must equal a plain extraction of the whole file, byte for byte.
// Archives the stream cannot take whole (a damaged entry, a central directory that disagrees
// with its local headers, a file that starts over) end as the plain extraction would.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/stream_fixture.h"

namespace launcher::archive {
namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
}

// The same archive with every entry's sizes and CRC-32 after its data, as a writer that cannot
// seek back makes it: the local headers carry zeros and flag 3, each entry's data is followed by
// a data descriptor, and the central directory (which keeps the real values) points at the
// moved headers. Only for the small archives libzip writes here (no zip64, no comments).
std::string withSizesAfterData(const std::string& zip) {
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    const std::size_t directory = u32(zip, end + 16);
    const std::size_t count = u16(zip, end + 10);
    std::string locals, central;
    std::size_t at = directory;
    for (std::size_t i = 0; i < count; ++i) {
        std::string header = zip.substr(at, 46 + u16(zip, at + 28) + u16(zip, at + 30) + u16(zip, at + 32));
        const std::size_t local = u32(header, 42);
        const std::size_t localSize = 30 + u16(zip, local + 26) + u16(zip, local + 28);
        const std::uint32_t crc = u32(header, 16), packed = u32(header, 20), size = u32(header, 24);
        std::string entry = zip.substr(local, localSize + packed);
        put16(entry, 6, static_cast<std::uint16_t>(u16(entry, 6) | 8));
        put32(entry, 14, 0);
        put32(entry, 18, 0);
        put32(entry, 22, 0);
        std::string descriptor("PK\x07\x08", 4);
        descriptor.resize(16);
        put32(descriptor, 4, crc);
        put32(descriptor, 8, packed);
        put32(descriptor, 12, size);
        put16(header, 8, static_cast<std::uint16_t>(u16(header, 8) | 8));
        put32(header, 42, static_cast<std::uint32_t>(locals.size()));
        locals += entry + descriptor;
        central += header;
        at += header.size();
    }
    std::string record = zip.substr(end, 22);
    put32(record, 12, static_cast<std::uint32_t>(central.size()));
    put32(record, 16, static_cast<std::uint32_t>(locals.size()));
    return locals + central + record;
}

TEST_F(StreamTest, AStreamedArchiveEqualsAPlainExtraction) {
    std::vector<ZipEntry> entries = {
        ZipEntry::Unix("bin/", 0755),
        ZipEntry::Unix("bin/game", 0755, patternData(300000)),
        ZipEntry::File("readme.txt", "hello"),
        ZipEntry::File("empty.txt", ""),
        ZipEntry::Unix("data/deep/level.dat", 0600, patternData(70000)),
    };
    ZipEntry stored = ZipEntry::File("data/stored.bin", patternData(50000));
    stored.stored = true;
    entries.push_back(stored);
    const std::string bytes = zipOf(entries, m_dir.Sub("source.zip"));

    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}})
    for (const bool installed : kDestinations) {
        SCOPED_TRACE(piece);
        SCOPED_TRACE(installed ? "into an installed copy" : "into an empty destination");
        m_installed = installed;
        m_ctx.Clear();
        std::filesystem::remove_all(Dest());
        std::filesystem::remove_all(m_dir.Sub("plain"));
        std::filesystem::remove_all(m_dir.Sub("scratch"));
        // A file an interrupted install left in the scratch folder is not the archive's.
        m_dir.Write("scratch/stale.txt", "stale");
        auto extracted = StreamAndExtract(bytes, piece);
        ASSERT_TRUE(m_plain) << m_plain.error().Message();
        ASSERT_TRUE(extracted) << extracted.error().Message();
        EXPECT_EQ(filesBelow(Dest()), filesBelow(m_dir.Sub("plain")));
        EXPECT_FALSE(existsAt(InDest("stale.txt")));
        EXPECT_EQ(Taken(), "5 of 6 entries taken as they were streamed");
        // Into an empty destination the streamed tree became it; otherwise every streamed file
        // was moved out of the scratch folder, and only the folders they were in are left.
        if (installed) {
            EXPECT_THAT(namesIn(m_dir.Sub("scratch")), ::testing::UnorderedElementsAre("bin", "data"));
            EXPECT_EQ(TempDir::Read(InDest("installed.txt")), "installed");
        } else {
            EXPECT_FALSE(std::filesystem::exists(m_dir.Sub("scratch")));
        }
    }
}

// Archives the stream cannot take as they are: what the central directory confirms is taken
// from the stream, the rest extracted from the file, and the result is the plain extraction's,
// success or failure alike.
TEST_F(StreamTest, WhatTheCentralDirectoryDoesNotConfirmIsExtractedFromTheFile) {
    std::vector<ZipEntry> entries = {
        ZipEntry::File("a.txt", patternData(40000)),
        ZipEntry::File("b.txt", patternData(30000) + "b"),
        ZipEntry::File("c.txt", "c"),
    };
    ZipEntry stored = ZipEntry::File("d.bin", patternData(20000));
    stored.stored = true;
    entries.push_back(stored);
    const std::string plain = zipOf(entries, m_dir.Sub("source.zip"));
    const std::size_t secondHeader = plain.find(std::string("PK\x03\x04", 4), 4);
    const std::size_t secondData = secondHeader + 30 + u16(plain, secondHeader + 26) + u16(plain, secondHeader + 28);

    // The local header of the first entry names another file than the directory does.
    std::string renamed = plain;
    renamed.replace(30, 5, "x.txt");
    // ... or places it in a folder that no entry of the directory has.
    std::string moved = plain;
    moved.replace(30, 5, "z/x.t");
    // A byte of the second entry's deflated data is changed: the entry fails its CRC-32.
    std::string damaged = plain;
    damaged[secondData + 100] = static_cast<char>(damaged[secondData + 100] ^ 0x55);

    const struct {
        const char* name;
        std::string bytes;
        std::size_t restartAfter;  // 0: the file arrives once
        std::string taken;         // empty: the extraction fails as the plain one does
        std::size_t streamed;      // file entries the stream wrote whole
    } cases[] = {
        // The reader follows the data to its end and takes the sizes from the descriptor, even
        // for the stored entry; the directory confirms them.
        {"sizes after the data", withSizesAfterData(plain), 0, "4 of 4 entries taken as they were streamed", 4},
        {"a local name that differs", renamed, 0, "3 of 4 entries taken as they were streamed", 4},
        {"a local name in a folder of its own", moved, 0, "3 of 4 entries taken as they were streamed", 4},
        {"an entry damaged mid-way", damaged, 0, "", 1},
        {"a file that starts over part-way", plain, plain.size() / 2, "4 of 4 entries taken as they were streamed", 4},
        // The streamed file is confirmed, but its place holds the archive's own folder: it is
        // not moved there, and the entry fails as it does in a plain extraction.
        {"a file where the archive made a folder",
         zipOf({ZipEntry::File("d/", ""), ZipEntry::File("d", "data")}, m_dir.Sub("folder.zip")), 0, "", 1},
    };
    for (const auto& c : cases)
    for (const bool installed : kDestinations) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(installed ? "into an installed copy" : "into an empty destination");
        m_installed = installed;
        m_ctx.Clear();
        m_plainCtx.Clear();
        for (const char* folder : {"dest", "plain", "scratch"}) std::filesystem::remove_all(m_dir.Sub(folder));
        auto extracted = c.restartAfter > 0 ? StreamAndExtract(c.bytes, 4096, c.restartAfter) : StreamAndExtract(c.bytes);
        if (c.taken.empty()) {
            ASSERT_FALSE(m_plain);
            ASSERT_FALSE(extracted);
            // The same words, naming the same place in its own destination.
            std::string expected = m_plain.error().Message();
            for (std::size_t at; (at = expected.find(m_dir.Sub("plain"))) != std::string::npos;) {
                expected.replace(at, m_dir.Sub("plain").size(), Dest());
            }
            EXPECT_EQ(extracted.error().Message(), expected);
        } else {
            ASSERT_TRUE(m_plain) << m_plain.error().Message();
            ASSERT_TRUE(extracted) << extracted.error().Message();
            EXPECT_EQ(Taken(), c.taken);
            EXPECT_EQ(m_streamedCount, c.streamed);
        }
        EXPECT_EQ(filesBelow(Dest()), filesBelow(m_dir.Sub("plain")));
        EXPECT_FALSE(existsAt(InDest("x.txt")));
        EXPECT_FALSE(existsAt(InDest("z")));
    }
}

}  // namespace
}  // namespace launcher::archive
