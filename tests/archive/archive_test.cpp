// Zip extraction, the same on Linux and on Windows: where entries land, the names that are
// refused, damaged and lying archives, the first failure in archive order, the disk that fills
// up, and the files and folders an update replaces. What only Linux has (permission bits from
// the entries, links on disk, an ordinary user's checks) is in archive_posix_test.cpp.
#include "archive/archive.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive/archive_fixture.h"
#include "core/path.h"
#include "platform/file.h"

namespace launcher::archive {
namespace {

using testing::TempDir;
using testing::WriteZip;
using testing::ZipEntry;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// Little-endian fields of the zip format, for tests that change what an archive declares.
std::uint64_t le(const std::string& bytes, size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void putLe(std::string& bytes, size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

const std::string_view kLocalHeader("PK\3\4", 4);
const std::string_view kCentralHeader("PK\1\2", 4);
const std::string_view kEndRecord("PK\5\6", 4);

// Sets the uncompressed size that the named entry's local and central headers declare, leaving
// its data and checksum as they are; returns how many headers were changed.
int declareSize(std::string& bytes, const std::string& name, std::uint32_t size) {
    struct Header {
        std::string_view signature;
        size_t sizeAt, nameLengthAt, nameAt;
    } headers[] = {{kLocalHeader, 22, 26, 30}, {kCentralHeader, 24, 28, 46}};
    int changed = 0;
    for (const auto& h : headers) {
        for (size_t at = bytes.find(h.signature); at != std::string::npos; at = bytes.find(h.signature, at + 4)) {
            if (le(bytes, at + h.nameLengthAt, 2) == name.size() && bytes.compare(at + h.nameAt, name.size(), name) == 0) {
                putLe(bytes, at + h.sizeAt, size, 4);
                ++changed;
            }
        }
    }
    return changed;
}

// Rewrites the central directory of a one-entry archive so that the entry declares size bytes,
// held in a zip64 extra field as the zip format does for sizes beyond 32 bits.
std::string withHugeDeclaredSize(const std::string& bytes, std::uint64_t size) {
    const size_t end = bytes.rfind(kEndRecord);
    const auto centralSize = static_cast<size_t>(le(bytes, end + 12, 4));
    const auto centralOffset = static_cast<size_t>(le(bytes, end + 16, 4));
    std::string central = bytes.substr(centralOffset, centralSize);
    const auto nameLength = static_cast<size_t>(le(central, 28, 2));
    const auto extraLength = static_cast<size_t>(le(central, 30, 2));
    putLe(central, 24, 0xFFFFFFFF, 4);
    putLe(central, 30, extraLength + 12, 2);
    std::string zip64(12, '\0');
    putLe(zip64, 0, 0x0001, 2);
    putLe(zip64, 2, 8, 2);
    putLe(zip64, 4, size, 8);
    central.insert(46 + nameLength + extraLength, zip64);
    std::string result = bytes.substr(0, centralOffset) + central + bytes.substr(end);
    putLe(result, centralOffset + central.size() + 12, centralSize + 12, 4);
    return result;
}

// Where the named entry's header of the given signature starts (the name follows it at
// nameAt, its length at nameLengthAt), or npos.
size_t headerOf(const std::string& bytes, std::string_view signature, size_t nameLengthAt, size_t nameAt,
                const std::string& name) {
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
        if (le(bytes, at + nameLengthAt, 2) == name.size() && bytes.compare(at + nameAt, name.size(), name) == 0) return at;
    }
    return std::string::npos;
}
size_t localHeaderOf(const std::string& bytes, const std::string& name) { return headerOf(bytes, kLocalHeader, 26, 30, name); }
size_t centralHeaderOf(const std::string& bytes, const std::string& name) {
    return headerOf(bytes, kCentralHeader, 28, 46, name);
}

// Sets the CRC-32 that the named entry's local and central headers give, leaving its data as it
// is; returns how many headers were changed.
int declareCrc(std::string& bytes, const std::string& name, std::uint32_t crc) {
    int changed = 0;
    for (const auto& [at, crcAt] : {std::pair{localHeaderOf(bytes, name), 14}, std::pair{centralHeaderOf(bytes, name), 16}}) {
        if (at == std::string::npos) continue;
        putLe(bytes, at + crcAt, crc, 4);
        ++changed;
    }
    return changed;
}

// The CRC-32 the named entry's central header gives.
std::uint32_t crcOf(const std::string& bytes, const std::string& name) {
    return static_cast<std::uint32_t>(le(bytes, centralHeaderOf(bytes, name) + 16, 4));
}

// Where the named entry's data starts: after its local header, name and extra field.
size_t dataOffset(const std::string& bytes, const std::string& name) {
    const size_t at = localHeaderOf(bytes, name);
    return at + 30 + name.size() + static_cast<size_t>(le(bytes, at + 28, 2));
}

// Sets the packed size that the named entry's local and central headers give.
void declarePackedSize(std::string& bytes, const std::string& name, std::uint32_t size) {
    putLe(bytes, localHeaderOf(bytes, name) + 18, size, 4);
    putLe(bytes, centralHeaderOf(bytes, name) + 20, size, 4);
}

// Bytes that deflate cannot shrink: it keeps them in stored blocks, a little larger than they are.
std::string noiseData(size_t size) {
    std::string data(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& c : data) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 56);
    }
    return data;
}

// The extractor inflates a deflated entry whose packed and unpacked sizes are both at most this
// in one piece, and streams any other; the tests below put entries on both sides of it.
constexpr size_t kWholeEntryLimit = 8 * 1024 * 1024;

// Removes the write fault of a test on every way out of it.
struct WriteFaultGuard {
    WriteFaultGuard() = default;
    WriteFaultGuard(const WriteFaultGuard&) = delete;
    WriteFaultGuard& operator=(const WriteFaultGuard&) = delete;
    ~WriteFaultGuard() { platform::SetWriteFaultForTesting(nullptr); }
};

TEST_F(ArchiveTest, ExtractsEntriesWithTheirDataAndMakesMissingFolders) {
    const std::string big = patternData(300 * 1024);
    ZipEntry stored = ZipEntry::File("readme.txt", "hello\n");
    stored.stored = true;
    // A name in UTF-8, whatever the system's code page.
    const std::string utf8Name = "caf\xc3\xa9.txt";
    ASSERT_TRUE(Extract({ZipEntry::File("bin/", ""), ZipEntry::File("bin/tool.exe", big), stored,
                         // No entries for its folders: they are made on the way.
                         ZipEntry::File("data/deep/level/file.bin", "deep"), ZipEntry::File("empty.txt", ""),
                         ZipEntry::File("data\\levels\\one.dat", big), ZipEntry::File(utf8Name, "utf-8 name")}));

    EXPECT_EQ(TempDir::Read(InDest("bin/tool.exe")), big);
    EXPECT_EQ(TempDir::Read(InDest("readme.txt")), "hello\n");
    EXPECT_EQ(TempDir::Read(InDest("data/deep/level/file.bin")), "deep");
    EXPECT_EQ(TempDir::Read(InDest("data/levels/one.dat")), big);
    EXPECT_EQ(platform::ReadFile(InDest(utf8Name), 100).value_or("not read"), "utf-8 name");
    EXPECT_TRUE(existsAt(InDest("empty.txt")));
    EXPECT_EQ(std::filesystem::file_size(InDest("empty.txt")), 0u);
    EXPECT_EQ(kindOf(InDest("data/deep")), fs::file_type::directory);
    // Nothing but the entries: every temporary name was renamed into place.
    EXPECT_THAT(namesIn(Dest()), UnorderedElementsAre("bin", "readme.txt", "data", "empty.txt", utf8Name));
    EXPECT_THAT(namesIn(InDest("data")), UnorderedElementsAre("deep", "levels"));
    EXPECT_TRUE(m_ctx.Logs().empty());
}

TEST_F(ArchiveTest, NamesThatLeaveTheDestinationStopTheExtraction) {
    const std::string parent = m_dir.Path();
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"../outside.txt", parent + "/outside.txt"},
        {"a/../../outside.txt", parent + "/outside.txt"},
        {"../", parent},
        {"./", Dest()},
        {"a/..", Dest()},
        {"..\\outside.txt", parent + "/outside.txt"},
        {"a\\..\\..\\outside.txt", parent + "/outside.txt"},
        {"sub/../../dest-sibling/x", parent + "/dest-sibling/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Dest());
        m_ctx.Clear();

        auto result = Extract({ZipEntry::File("first.txt", "1"), ZipEntry::File(c.name, "evil"),
                               ZipEntry::File("after.txt", "2")});

        ASSERT_FALSE(result);
        const std::string illegal = "illegal file path: " + c.target;
        EXPECT_EQ(result.error().Message(), "failed to extract file: " + illegal);
        ASSERT_NE(result.error().Cause(), nullptr);
        EXPECT_EQ(result.error().Cause()->Message(), illegal);
        EXPECT_EQ(result.error().Cause()->Cause(), nullptr);
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(illegal, "failed to extract file: " + illegal));
        // The entry before stays, the one after is never touched, nothing lands outside.
        EXPECT_EQ(TempDir::Read(InDest("first.txt")), "1");
        EXPECT_FALSE(existsAt(InDest("after.txt")));
        EXPECT_FALSE(existsAt(parent + "/outside.txt"));
        EXPECT_FALSE(existsAt(parent + "/dest-sibling"));
    }
}

TEST_F(ArchiveTest, NamesThatStayInsideLandWhereTheyPoint) {
    ASSERT_TRUE(Extract({ZipEntry::File("/abs/x.txt", "abs"), ZipEntry::File("win\\style\\y.txt", "win"),
                         ZipEntry::File("a/../b.txt", "b"), ZipEntry::File("./c.txt", "c"),
                         ZipEntry::File("d//e.txt", "e")}));
    EXPECT_EQ(TempDir::Read(InDest("abs/x.txt")), "abs");
    EXPECT_EQ(TempDir::Read(InDest("win/style/y.txt")), "win");
    EXPECT_EQ(TempDir::Read(InDest("b.txt")), "b");
    EXPECT_EQ(TempDir::Read(InDest("c.txt")), "c");
    EXPECT_EQ(TempDir::Read(InDest("d/e.txt")), "e");
    EXPECT_FALSE(existsAt("/abs/x.txt"));
}

TEST_F(ArchiveTest, ADamagedEntryFailsItsChecksumAndLeavesTheTargetAsItWas) {
    const std::string body = patternData(100 * 1024);
    ZipEntry damaged = ZipEntry::File("damaged.bin", body);
    damaged.stored = true;
    WriteZip(Archive(), {ZipEntry::File("before.txt", "ok"), damaged, ZipEntry::File("after.txt", "later")});

    // Change one byte near the end of the stored data; sizes and headers stay valid.
    std::string bytes = TempDir::Read(Archive());
    const size_t at = bytes.find(body);
    ASSERT_NE(at, std::string::npos);
    bytes[at + body.size() - 10] ^= 0x55;
    std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << bytes;

    struct Case {
        const char* what;
        std::optional<std::string> old;  // the target before the extraction, if any
    } cases[] = {{"no target before", std::nullopt}, {"an older target", std::string("the old damaged.bin")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dest());
        m_ctx.Clear();
        if (c.old) m_dir.Write("dest/damaged.bin", *c.old);

        auto result = ExtractArchive(m_ctx, Archive(), Dest());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), "failed to extract file: failed to write file: CRC error");
        ASSERT_NE(result.error().Cause(), nullptr);
        EXPECT_EQ(result.error().Cause()->Message(), "failed to write file: CRC error");
        ASSERT_NE(result.error().Cause()->Cause(), nullptr);
        EXPECT_EQ(result.error().Cause()->Cause()->Message(), "CRC error");
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error),
                    ElementsAre("failed to write file: CRC error", "failed to extract file: failed to write file: CRC error"));

        // The data written before the check failed went to a file of its own, which is gone.
        EXPECT_EQ(TempDir::Read(InDest("before.txt")), "ok");
        if (c.old) {
            EXPECT_EQ(TempDir::Read(InDest("damaged.bin")), *c.old);
            EXPECT_THAT(namesBeforeFailure(Dest()), UnorderedElementsAre("before.txt", "damaged.bin"));
        } else {
            EXPECT_THAT(namesBeforeFailure(Dest()), UnorderedElementsAre("before.txt"));
        }
    }
}

// An update's archive may turn a file into a folder or a folder into a file. The destination
// is then a copy made of hard links to the installed files: what was there gives way, and no
// installed file is written to or removed through a link.
TEST_F(ArchiveTest, AFileAndAFolderOfTheSameNameReplaceEachOther) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before;  // name -> installed content
        std::vector<ZipEntry> entries;
        std::vector<std::pair<std::string, std::string>> after;   // name -> content, "" a folder
        std::vector<std::string> gone;
    } cases[] = {
        {"a file becomes a folder",
         {{"data", "one file"}, {"keep.txt", "kept"}},
         {ZipEntry::File("data/levels.pak", "levels")},
         {{"data", ""}, {"data/levels.pak", "levels"}, {"keep.txt", "kept"}},
         {}},
        {"a file becomes a folder entry",
         {{"data", "one file"}},
         {ZipEntry::File("data/", "")},
         {{"data", ""}},
         {}},
        {"a folder becomes a file",
         {{"lib/a.so", "a"}, {"lib/deep/b.so", "b"}, {"keep.txt", "kept"}},
         {ZipEntry::File("lib", "now a file")},
         {{"lib", "now a file"}, {"keep.txt", "kept"}},
         {"lib/a.so", "lib/deep/b.so"}},
        {"a folder deeper down becomes a file",
         {{"bin/lib/a.so", "a"}},
         {ZipEntry::File("bin/tool.exe", "MZ"), ZipEntry::File("bin/lib", "now a file")},
         {{"bin/lib", "now a file"}, {"bin/tool.exe", "MZ"}},
         {"bin/lib/a.so"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dest());
        std::filesystem::remove_all(m_dir.Sub("installed"));
        // The installed files, and the destination as a copy of hard links to them.
        for (const auto& [name, content] : c.before) {
            const std::string installed = m_dir.Write("installed/" + name, content);
            std::filesystem::create_directories(std::filesystem::path(InDest(name)).parent_path());
            std::filesystem::create_hard_link(installed, InDest(name));
        }

        auto result = Extract(c.entries);
        ASSERT_TRUE(result) << result.error().Message();
        for (const auto& [name, content] : c.after) {
            SCOPED_TRACE(name);
            if (content.empty()) {
                EXPECT_EQ(kindOf(InDest(name)), fs::file_type::directory);
            } else {
                EXPECT_EQ(kindOf(InDest(name)), fs::file_type::regular);
                EXPECT_EQ(TempDir::Read(InDest(name)), content);
            }
        }
        for (const std::string& name : c.gone) EXPECT_FALSE(existsAt(InDest(name))) << name;
        // The installed files are all there, as they were.
        for (const auto& [name, content] : c.before) {
            SCOPED_TRACE("installed " + name);
            EXPECT_EQ(kindOf(m_dir.Sub("installed/" + name)), fs::file_type::regular);
            EXPECT_EQ(TempDir::Read(m_dir.Sub("installed/" + name)), content);
        }
    }
}

TEST_F(ArchiveTest, AnEntryThatHoldsMoreThanItDeclaresFailsBeforeTheExcessIsWritten) {
    const std::string body = patternData(200 * 1024);
    struct Case {
        const char* what;
        bool stored;
        std::optional<std::string> old;  // the target before the extraction, if any
    } cases[] = {
        {"deflated, no target before", false, std::nullopt},
        {"deflated, over an older target", false, std::string("old big.bin")},
        {"stored, over an older target", true, std::string("old big.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dest());
        m_ctx.Clear();
        if (c.old) m_dir.Write("dest/big.bin", *c.old);
        ZipEntry big = ZipEntry::File("big.bin", body);
        big.stored = c.stored;
        WriteZip(Archive(), {ZipEntry::File("before.txt", "ok"), big, ZipEntry::File("after.txt", "later")});
        std::string bytes = TempDir::Read(Archive());
        ASSERT_EQ(declareSize(bytes, "big.bin", 1000), 2);
        std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << bytes;

        auto result = ExtractArchive(m_ctx, Archive(), Dest());
        ASSERT_FALSE(result);
        const std::string inner = "failed to write file: entry big.bin holds more than its declared 1000 bytes";
        EXPECT_EQ(result.error().Message(), "failed to extract file: " + inner);
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(inner, "failed to extract file: " + inner));
        EXPECT_EQ(TempDir::Read(InDest("before.txt")), "ok");
        if (c.old) {
            EXPECT_EQ(TempDir::Read(InDest("big.bin")), *c.old);
            EXPECT_THAT(namesBeforeFailure(Dest()), UnorderedElementsAre("before.txt", "big.bin"));
        } else {
            EXPECT_THAT(namesBeforeFailure(Dest()), UnorderedElementsAre("before.txt"));
        }
    }
}

TEST_F(ArchiveTest, EntriesOnBothSidesOfTheWholeEntryLimitArriveByteExact) {
    struct Case {
        const char* name;
        std::string data;
        bool stored = false;
        zip_uint16_t method = ZIP_CM_DEFLATE;  // as written to the archive
    } cases[] = {
        // libzip stores what deflate cannot shrink.
        {"empty.bin", "", false, ZIP_CM_STORE},
        {"one.bin", "x", false, ZIP_CM_STORE},
        {"small.bin", patternData(100 * 1024) + "end"},
        {"noise-small.bin", noiseData(300 * 1024)},
        {"below.bin", patternData(kWholeEntryLimit - 1)},
        {"at.bin", patternData(kWholeEntryLimit)},
        {"above.bin", patternData(kWholeEntryLimit + 1)},
        // Its unpacked size is at the limit but its packed size is not: it is streamed.
        {"noise-at.bin", noiseData(kWholeEntryLimit)},
        {"dir/stored.bin", patternData(300 * 1024), true, ZIP_CM_STORE},
    };
    std::vector<ZipEntry> entries;
    for (const auto& c : cases) {
        ZipEntry entry = ZipEntry::File(c.name, c.data);
        entry.stored = c.stored;
        entries.push_back(entry);
    }
    WriteZip(Archive(), entries);

    // The archive is what the cases say: each entry's method, and the noise at the limit packed
    // larger than the limit.
    int openError = 0;
    const std::unique_ptr<zip_t, void (*)(zip_t*)> written(zip_open(Archive().c_str(), ZIP_RDONLY, &openError),
                                                           zip_discard);
    ASSERT_NE(written, nullptr);
    for (const auto& c : cases) {
        zip_stat_t st;
        zip_stat_init(&st);
        ASSERT_EQ(zip_stat(written.get(), c.name, 0, &st), 0) << c.name;
        EXPECT_EQ(st.size, c.data.size()) << c.name;
        EXPECT_EQ(st.comp_method, c.method) << c.name;
        if (std::string_view(c.name) == "noise-at.bin") {
            EXPECT_GT(st.comp_size, kWholeEntryLimit);
        }
    }

    auto result = ExtractArchive(m_ctx, Archive(), Dest());
    ASSERT_TRUE(result) << result.error().Message();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = TempDir::Read(InDest(c.name));
        ASSERT_EQ(got.size(), c.data.size());
        EXPECT_TRUE(got == c.data);
    }
    EXPECT_THAT(namesIn(InDest("dir")), ElementsAre("stored.bin"));
    EXPECT_EQ(namesIn(Dest()).size(), std::size(cases));
    EXPECT_TRUE(m_ctx.Logs().empty());
}

TEST_F(ArchiveTest, DamageReadsTheSameWhetherTheEntryIsInflatedWholeOrStreamed) {
    // Each damage is done to a deflated entry below the whole-entry limit and to one above it,
    // and must be reported in the same words, with nothing of the entry left on disk.
    const std::string name = "entry.bin";
    struct Case {
        const char* what;
        std::function<void(std::string& bytes, size_t size)> damage;
        std::function<std::string(size_t size)> message;  // below "failed to extract file: "
    } cases[] = {
        {"a wrong checksum in the archive",
         [&](std::string& bytes, size_t) { ASSERT_EQ(declareCrc(bytes, name, crcOf(bytes, name) ^ 0x1u), 2); },
         [](size_t) { return std::string("failed to write file: CRC error"); }},
        {"deflate data that cannot be inflated",
         [&](std::string& bytes, size_t) {
             // A final block of the reserved type 3 at the start of the data.
             bytes[dataOffset(bytes, name)] = static_cast<char>(0xFF);
         },
         [](size_t) { return std::string("failed to write file: Zlib error: data error"); }},
        {"deflate data cut short",
         [&](std::string& bytes, size_t) {
             // The headers give half the packed size: the data ends inside the deflate stream.
             declarePackedSize(bytes, name, static_cast<std::uint32_t>(le(bytes, centralHeaderOf(bytes, name) + 20, 4) / 2));
         },
         [](size_t) { return std::string("failed to write file: CRC error"); }},
        {"less data than it declares",
         [&](std::string& bytes, size_t size) { ASSERT_EQ(declareSize(bytes, name, size + 1000), 2); },
         [](size_t) { return std::string("failed to write file: Zip archive inconsistent"); }},
        {"more data than it declares",
         [&](std::string& bytes, size_t size) { ASSERT_EQ(declareSize(bytes, name, size - 1000), 2); },
         [&](size_t size) {
             return fmt::format("failed to write file: entry {} holds more than its declared {} bytes", name, size - 1000);
         }},
    };
    const size_t sizes[] = {64 * 1024, kWholeEntryLimit + 64 * 1024};
    for (const auto& c : cases) {
        for (const size_t size : sizes) {
            SCOPED_TRACE(fmt::format("{}, {} bytes", c.what, size));
            std::filesystem::remove_all(Dest());
            m_ctx.Clear();
            WriteZip(Archive(), {ZipEntry::File("before.txt", "ok"), ZipEntry::File(name, patternData(size)),
                                 ZipEntry::File("after.txt", "later")});
            std::string bytes = TempDir::Read(Archive());
            c.damage(bytes, size);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << bytes;

            auto result = ExtractArchive(m_ctx, Archive(), Dest());
            ASSERT_FALSE(result);
            const std::string inner = c.message(size);
            EXPECT_EQ(result.error().Message(), "failed to extract file: " + inner);
            EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(inner, "failed to extract file: " + inner));
            EXPECT_EQ(TempDir::Read(InDest("before.txt")), "ok");
            EXPECT_THAT(namesBeforeFailure(Dest()), UnorderedElementsAre("before.txt"));
        }
    }
}

TEST_F(ArchiveTest, TheFailureReportedIsTheFirstInArchiveOrderWhateverTheWorkersMeetFirst) {
    // The fifth entry fails its checksum. A later entry, the largest and so the first a worker
    // takes, holds more than it declares: a failure met earlier in time but later in the
    // archive, which must not be the one reported.
    const std::string fifth = patternData(64 * 1024);
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 4; ++i) entries.push_back(ZipEntry::File(fmt::format("dir{}/file{}.txt", i % 2, i), std::to_string(i)));
    ZipEntry damaged = ZipEntry::File("fifth.bin", fifth);
    damaged.stored = true;
    entries.push_back(damaged);
    for (int i = 5; i < 40; ++i) entries.push_back(ZipEntry::File(fmt::format("dir{}/file{}.txt", i % 2, i), std::to_string(i)));
    ZipEntry late = ZipEntry::File("late.bin", patternData(4 * 1024 * 1024));
    late.stored = true;
    entries.push_back(late);
    WriteZip(Archive(), entries);
    std::string bytes = TempDir::Read(Archive());
    const size_t at = bytes.find(fifth);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] ^= 0x55;
    ASSERT_EQ(declareSize(bytes, "late.bin", 1000), 2);
    std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << bytes;

    auto result = ExtractArchive(m_ctx, Archive(), Dest());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "failed to extract file: failed to write file: CRC error");
    // Only the reported entry's lines reach the log.
    EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error),
                ElementsAre("failed to write file: CRC error", "failed to extract file: failed to write file: CRC error"));
    // Every entry before it is whole; the damaged one left nothing, not even a temporary file.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(TempDir::Read(InDest(fmt::format("dir{}/file{}.txt", i % 2, i))), std::to_string(i));
    }
    EXPECT_FALSE(existsAt(InDest("fifth.bin")));
    for (const char* folder : {"", "dir0", "dir1"}) {
        for (const auto& name : namesIn(path::Join({Dest(), folder}))) {
            EXPECT_FALSE(name.starts_with(".extract-")) << folder << "/" << name;
        }
    }
}

TEST_F(ArchiveTest, ManyEntriesOnSeveralWorkersArriveWhole) {
    // Enough files of mixed sizes in shared folders that every worker takes several, and a
    // folder entry after its files.
    std::vector<ZipEntry> entries;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 300; ++i) {
        const std::string name = fmt::format("d{}/s{}/f{}.bin", i % 3, i % 5, i);
        std::string body = patternData(static_cast<size_t>((i * 7919) % 300000));
        body += std::to_string(i);
        entries.push_back(ZipEntry::File(name, body));
        want[name] = body;
    }
    entries.push_back(ZipEntry::File("d0/", ""));
    WriteZip(Archive(), entries);

    auto result = ExtractArchive(m_ctx, Archive(), Dest());
    ASSERT_TRUE(result) << result.error().Message();
    for (const auto& [name, body] : want) EXPECT_EQ(TempDir::Read(InDest(name)), body) << name;
    EXPECT_TRUE(m_ctx.Logs().empty());
}

TEST_F(ArchiveTest, AnArchiveLargerThanTheFreeSpaceWritesNothing) {
    m_dir.Write("dest/app.exe", "installed");
    WriteZip(Archive(), {ZipEntry::File("app.exe", "new")});
    // 4 EiB: more than any file system here can hold.
    const std::string huge = withHugeDeclaredSize(TempDir::Read(Archive()), std::uint64_t{1} << 62);
    std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << huge;

    auto result = ExtractArchive(m_ctx, Archive(), Dest());
    ASSERT_FALSE(result);
    // The space left is the disk's: only its digits are checked.
    const std::string message = result.error().Message();
    const std::string head = "not enough disk space: need 4611686018427387904 bytes, have ";
    ASSERT_TRUE(message.starts_with(head) && message.ends_with(" bytes")) << message;
    const std::string have = message.substr(head.size(), message.size() - head.size() - 6);
    EXPECT_TRUE(!have.empty() && have.find_first_not_of("0123456789") == std::string::npos) << message;
    EXPECT_EQ(result.error().Cause(), nullptr);
    EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(result.error().Message()));
    EXPECT_EQ(TempDir::Read(InDest("app.exe")), "installed");
    EXPECT_THAT(namesIn(Dest()), UnorderedElementsAre("app.exe"));
}

TEST_F(ArchiveTest, ADiskThatFillsUpDuringAnEntryLeavesItsTargetAsItWas) {
    m_dir.Write("dest/big.bin", "installed");
    WriteZip(Archive(), {ZipEntry::File("first.txt", "1"), ZipEntry::File("big.bin", patternData(1024 * 1024)),
                         ZipEntry::File("after.txt", "2")});
    // The disk is full once a block past the first 32 KiB of a file in the destination is written.
    WriteFaultGuard guard;
    std::vector<std::string> faulted;
    platform::SetWriteFaultForTesting([&](const std::string& path, std::uint64_t offset) {
        if (path.rfind(Dest() + "/", 0) != 0 || offset < 32 * 1024) return 0;
        faulted.push_back(path);
        return ENOSPC;
    });

    auto result = ExtractArchive(m_ctx, Archive(), Dest());
    ASSERT_FALSE(result);
    ASSERT_EQ(faulted.size(), 1u);
    // The data went to a new file beside the target, never into the target itself.
    EXPECT_EQ(path::Dir(faulted[0]), Dest());
    EXPECT_NE(faulted[0], InDest("big.bin"));
    EXPECT_EQ(result.error().Message(),
              "failed to extract file: failed to write file: write " + faulted[0] + ": no space left on device");
    EXPECT_EQ(TempDir::Read(InDest("first.txt")), "1");
    EXPECT_EQ(TempDir::Read(InDest("big.bin")), "installed");
    EXPECT_THAT(namesBeforeFailure(Dest()), UnorderedElementsAre("first.txt", "big.bin"));
}

TEST_F(ArchiveTest, AnArchiveThatCannotBeOpenedCreatesNothing) {
    WriteZip(m_dir.Sub("whole.zip"), {ZipEntry::File("a.txt", patternData(64 * 1024)), ZipEntry::File("b.txt", "b")});
    const std::string whole = TempDir::Read(m_dir.Sub("whole.zip"));
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file at all
        std::string message;
        bool notExist;
    } cases[] = {
        {"text file", std::string("this is not a zip archive\n"), "failed to open archive: Not a zip archive", false},
        {"empty file", std::string(), "failed to open archive: Not a zip archive", false},
        {"truncated", whole.substr(0, whole.size() / 2), "failed to open archive: Not a zip archive", false},
        {"truncated end record", whole.substr(0, whole.size() - 5), "failed to open archive: Not a zip archive", false},
        {"missing", std::nullopt, "failed to open archive: open " + Archive() + ": no such file or directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Archive());
        m_ctx.Clear();
        if (c.content) std::ofstream(Archive(), std::ios::binary) << *c.content;

        auto result = ExtractArchive(m_ctx, Archive(), Dest());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), c.message);
        EXPECT_EQ(IsNotExist(result.error()), c.notExist);
        EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(c.message));
        EXPECT_FALSE(existsAt(Dest()));
    }
}

TEST_F(ArchiveTest, AnArchiveWithoutEntriesMakesOnlyTheDestination) {
    // The end-of-central-directory record alone: no entries at all.
    std::string empty("PK\x05\x06", 4);
    empty.append(18, '\0');
    std::ofstream(Archive(), std::ios::binary) << empty;

    ASSERT_TRUE(ExtractArchive(m_ctx, Archive(), Dest() + "/nested"));
    EXPECT_EQ(kindOf(Dest() + "/nested"), fs::file_type::directory);
    EXPECT_TRUE(std::filesystem::is_empty(Dest() + "/nested"));
}

TEST_F(ArchiveTest, ExtractingOverAnExistingFolderReplacesOnlyTheNamedFiles) {
    m_dir.Write("dest/keep.txt", "mine");
    m_dir.Write("dest/app.exe", "an old and much longer executable");
    m_dir.Write("dest/data/old.dat", "old");

    // A trailing separator on the destination changes nothing.
    WriteZip(Archive(), {ZipEntry::File("app.exe", "new"), ZipEntry::File("data/new.dat", "fresh")});
    ASSERT_TRUE(ExtractArchive(m_ctx, Archive(), Dest() + "/"));

    EXPECT_EQ(TempDir::Read(InDest("app.exe")), "new");
    EXPECT_EQ(TempDir::Read(InDest("keep.txt")), "mine");
    EXPECT_EQ(TempDir::Read(InDest("data/old.dat")), "old");
    EXPECT_EQ(TempDir::Read(InDest("data/new.dat")), "fresh");
}

TEST_F(ArchiveTest, EntryFailuresCarryTheirStepAndTheSystemError) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string message;
    } cases[] = {
        {"folder over a file",
         {ZipEntry::File("f", "file"), ZipEntry::File("f/", "")},
         "failed to extract file: failed to create directory: mkdir " + InDest("f") + ": not a directory"},
        {"file under a file",
         {ZipEntry::File("f", "file"), ZipEntry::File("f/g.txt", "g")},
         "failed to extract file: failed to create directory: mkdir " + InDest("f") + ": not a directory"},
        {"file over a folder",
         {ZipEntry::File("d/", ""), ZipEntry::File("d", "file")},
         "failed to extract file: failed to open file: open " + InDest("d") + ": is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Dest());
        auto result = Extract(c.entries);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), c.message);
    }
}

TEST_F(ArchiveTest, ADestinationThatCannotBeMadeFails) {
    const std::string file = m_dir.Write("occupied", "a file, not a folder");
    WriteZip(Archive(), {ZipEntry::File("a.txt", "a")});
    auto result = ExtractArchive(m_ctx, Archive(), file + "/dest");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "failed to create destination directory: mkdir " + file + ": not a directory");
    EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(result.error().Message()));
}

}  // namespace
}  // namespace launcher::archive
