// The signature test on the first bytes of a stream: every signature, short and near-miss
// streams, short reads, read failures, and that no more than four bytes are taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "executable/executable.h"
#include "support/program_image.h"
#include "support/temp_dir.h"

namespace launcher::executable {
namespace {

// Serves a text in reads of at most `step` bytes, can fail after a given number of bytes,
// and counts what it handed out.
class TextReader final : public Reader {
public:
    // The default step of SIZE_MAX drops out of the minimum taken in Read, so one call fills the
    // buffer if the text lasts. A step of 0 would make each read return 0, which looks like the
    // end of the stream.
    explicit TextReader(std::string text, std::size_t step = SIZE_MAX) : m_text(std::move(text)), m_step(step) {}

    // Each call hands out the smallest of the buffer's size, the step and what is left of the
    // text. Once the text is used up that is 0, the sign for end of stream. The subtraction cannot
    // wrap, because the offset only grows by amounts already limited to the remainder.
    Result<std::size_t> Read(std::span<std::byte> buffer) override {
        // Counted before anything can return, so failing reads and reads at the end of the stream
        // count too.
        ++m_calls;
        if (m_failAt && m_offset >= *m_failAt) return Fail(SystemError("read", "/stream", EIO));
        std::size_t n = std::min({buffer.size(), m_step, m_text.size() - m_offset});
        // Stops exactly at the failure point, so the bytes before it are delivered and the next
        // call fails. With a step of 7 and a failure at 10, the reads give 7, then 3, then the
        // error. The check above has already returned when the offset reached the point, so this
        // subtraction cannot wrap.
        if (m_failAt) n = std::min(n, *m_failAt - m_offset);
        std::memcpy(buffer.data(), m_text.data() + m_offset, n);
        m_offset += n;
        return n;
    }

    void FailAt(std::size_t offset) { m_failAt = offset; }
    std::size_t Offset() const { return m_offset; }
    int Calls() const { return m_calls; }

private:
    std::string m_text;
    std::size_t m_step;
    std::size_t m_offset = 0;
    // Empty means no failure at all, which differs from 0, where the very first read fails.
    std::optional<std::size_t> m_failAt;
    int m_calls = 0;
};

// Building from a range keeps zero bytes. A plain literal ending in 0x00 would lose that byte when
// turned into a string, and the four-byte MZ case would shrink to three and be refused.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

TEST(IsExecutableTest, SignaturesAndNearMisses) {
    // Even the two-byte signatures need a stream of four bytes: "MZ" and "#!/" are refused, though
    // both begin correctly. Such short streams must give a plain false, not an error.
    const struct {
        std::string name;
        std::string head;
        bool executable;
    } cases[] = {
        {"ELF", bytes({0x7F, 'E', 'L', 'F', 2, 1, 1}), true},
        {"MZ", bytes({'M', 'Z', 0x90, 0x00}), true},
        {"script", "#!/bin/sh\n", true},
        {"Mach-O 32 big-endian", bytes({0xFE, 0xED, 0xFA, 0xCE}), true},
        {"Mach-O 32 little-endian", bytes({0xCE, 0xFA, 0xED, 0xFE}), true},
        {"Mach-O 64 big-endian", bytes({0xFE, 0xED, 0xFA, 0xCF}), true},
        {"Mach-O 64 little-endian", bytes({0xCF, 0xFA, 0xED, 0xFE}), true},
        {"universal", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}), true},
        {"universal little-endian", bytes({0xBE, 0xBA, 0xFE, 0xCA}), true},
        {"empty", "", false},
        {"three bytes of ELF", bytes({0x7F, 'E', 'L'}), false},
        {"MZ alone", "MZ", false},
        {"#! and one byte", "#!/", false},
        {"lower-case elf", bytes({0x7F, 'e', 'l', 'f'}), false},
        {"ZM", "ZMxx", false},
        {"!#", "!#xx", false},
        {"zip", bytes({'P', 'K', 3, 4}), false},
        {"text", "hello world", false},
        {"MZ later in the file", "xxMZxx", false},
        {"Mach-O with one byte off", bytes({0xFE, 0xED, 0xFA, 0xCD}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextReader reader(c.head);
        auto got = IsExecutable(reader);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.executable);
        // An upper bound rather than equality, since several streams here hold fewer than four
        // bytes.
        EXPECT_LE(reader.Offset(), 4u);
    }
}

TEST(IsExecutableTest, ShortReadsAreJoinedAndAtMostFourBytesAreTaken) {
    // One byte per read: the signature is still seen whole.
    TextReader trickle(bytes({0x7F, 'E', 'L', 'F'}) + std::string(1 << 20, 'x'), 1);
    auto got = IsExecutable(trickle);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(trickle.Offset(), 4u);
    // Four one-byte reads and no fifth: the test must not probe for more once it has its four
    // bytes.
    EXPECT_EQ(trickle.Calls(), 4);

    // A long stream that is not a program: still only four bytes.
    TextReader data(std::string(1 << 20, 'd'));
    got = IsExecutable(data);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(*got);
    EXPECT_EQ(data.Offset(), 4u);
}

TEST(IsExecutableTest, ReadFailureFailsEvenAfterSomeBytes) {
    // At 0 nothing arrives. At 2 the whole "MZ" has been delivered, yet the answer must still be
    // the error and not a guess from those two bytes.
    for (const std::size_t failAt : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(failAt);
        TextReader reader("MZxxxxxx", 1);
        reader.FailAt(failAt);
        auto got = IsExecutable(reader);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "failed to read file: read /stream: input/output error");
        ASSERT_NE(got.error().Cause(), nullptr);
        EXPECT_EQ(got.error().Cause()->Message(), "read /stream: input/output error");
    }
}

// The test a downloaded new launcher must pass before the hand-over: a program for this
// platform, told by its header, not just by its first bytes.
TEST(ProgramForPlatformTest, ElfProgramsOfThisMachineOnly) {
    using testing::ElfImage;
    // After the machine come the class, the byte order and the object type, where 2 and 3 are
    // programs, 1 is an object file and 4 a core dump. The machine field fills bytes 18 and 19, so
    // the copy cut to 19 bytes ends in the middle of it.
    const struct {
        std::string name;
        std::string head;
        bool program;
    } cases[] = {
        {"position-independent program", ElfImage(), true},
        {"fixed-address program", ElfImage(testing::kElfThisMachine, 2, 1, 2), true},
        {"long file", ElfImage(testing::kElfThisMachine, 2, 1, 3, 100000), true},
        {"another machine", ElfImage(testing::kElfOtherMachine), false},
        {"32-bit class", ElfImage(testing::kElfThisMachine, 1), false},
        {"big-endian", ElfImage(testing::kElfThisMachine, 2, 2), false},
        {"object file", ElfImage(testing::kElfThisMachine, 2, 1, 1), false},
        {"core dump", ElfImage(testing::kElfThisMachine, 2, 1, 4), false},
        {"header cut short", ElfImage().substr(0, 19), false},
        {"ELF magic alone", bytes({0x7F, 'E', 'L', 'F'}), false},
        {"Windows program", testing::PeImage(), false},
        {"script", "#!/bin/sh\nexec true\n", false},
        {"text", "this is not a program, only text\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three bytes per read, so the header has to be put together from several reads.
        TextReader reader(c.head, 3);
        auto got = IsElfProgram(reader);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.program);
    }
}

TEST(ProgramForPlatformTest, WindowsProgramsForX64Only) {
    using testing::PeImage;
    std::string noSignature = PeImage();
    // The default image has its signature at 0x80, so this spoils only the second letter and
    // leaves the other fields valid.
    noSignature[0x81] = 'X';  // "PX\0\0"
    // The third argument is where the PE header starts and the fourth the file's length.
    // Signature, file header and optional-header magic take 4 + 20 + 2 = 26 bytes: a length of
    // 0x3010 leaves only 16 after 0x3000, while 0x20000 + 26 leaves just enough, so that case is
    // refused for its offset alone. The cut at 0x3F is one byte short of the 64-byte DOS header.
    const struct {
        std::string name;
        std::string head;
        bool program;
    } cases[] = {
        {"PE32+ for x86-64", PeImage(), true},
        {"header right after the DOS header", PeImage(0x8664, 0x20b, 0x40), true},
        {"header far into the file", PeImage(0x8664, 0x20b, 0x3000, 0x4000), true},
        {"PE32 (32-bit optional header)", PeImage(0x8664, 0x10b), false},
        {"x86 machine", PeImage(0x14c, 0x10b), false},
        {"ARM64 machine", PeImage(0xAA64, 0x20b), false},
        {"no PE signature", noSignature, false},
        {"header beyond the end", PeImage(0x8664, 0x20b, 0x3000, 0x3010), false},
        {"header offset past any real program", PeImage(0x8664, 0x20b, 0x20000, 0x20000 + 26), false},
        {"DOS header cut short", PeImage().substr(0, 0x3F), false},
        {"MZ alone", "MZ", false},
        {"ELF program", testing::ElfImage(), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextReader reader(c.head, 7);
        auto got = IsWindowsX64Program(reader);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.program);
    }
}

TEST(ProgramForPlatformTest, ThisPlatformsTestAndReadFailures) {
#if defined(_WIN32)
    const std::string native = testing::PeImage(), foreign = testing::ElfImage();
#else
    const std::string native = testing::ElfImage(), foreign = testing::PeImage();
#endif
    TextReader nativeReader(native), foreignReader(foreign);
    // Each fallback is the wrong answer for its line, so a read error fails the expectation
    // instead of passing as a result.
    EXPECT_TRUE(IsProgramForThisPlatform(nativeReader).value_or(false));
    EXPECT_FALSE(IsProgramForThisPlatform(foreignReader).value_or(true));

    // A read that fails inside the header is an error, not a "no".
    for (const std::size_t failAt : {std::size_t{10}, std::size_t{0x50}}) {
        SCOPED_TRACE(failAt);
        TextReader elf(testing::ElfImage(), 1), pe(testing::PeImage(), 1);
        elf.FailAt(failAt);
        pe.FailAt(failAt);
        // The ELF fields end at byte 20, so a failure at 0x50 need never be met there. For the PE
        // image, 10 lies inside the DOS header and 0x50 in the gap before the signature at 0x80,
        // so bytes passed over must report failures too.
        if (failAt < 20) {
            auto got = IsElfProgram(elf);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), "failed to read file: read /stream: input/output error");
        }
        auto got = IsWindowsX64Program(pe);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "failed to read file: read /stream: input/output error");
    }
}

TEST(ReadChunkTest, EndOfStreamIsNotAnError) {
    // The text arrives as 2 bytes, then 1, then 0. The chunk joins the first two reads and reports
    // 3, leaving the rest of the 8-byte buffer out of the count.
    TextReader reader("abc", 2);
    std::vector<std::byte> buffer(8);
    auto n = readChunk(reader, buffer);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 3), "abc");

    TextReader empty("");
    n = readChunk(empty, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    // A buffer smaller than the stream is filled and no more is read.
    TextReader longer("abcdef", 4);
    std::vector<std::byte> two(2);
    n = readChunk(longer, two);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    // The step would allow 4 bytes, but the buffer limits the read to 2, so a following chunk
    // would begin at "c".
    EXPECT_EQ(longer.Offset(), 2u);
}

TEST(FileReaderTest, RealFilesAndAFolder) {
    testing::TempDir dir;
    const std::string program = dir.Write("game.exe", "MZ" + std::string(100, '\0'));
    // Three bytes only, so a real file that ends early is refused just as the short streams are.
    const std::string short_ = dir.Write("short.bin", "MZ\x90");
    const std::string folder = dir.Sub("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

    const struct {
        std::string path;
        bool executable;
    } files[] = {{program, true}, {short_, false}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileReader reader(fd, f.path);
        // The descriptor is closed right after the answer and before the assertions, because a
        // failed ASSERT returns from the test at once and would leave it open.
        auto got = IsExecutable(reader);
        ::close(fd);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, f.executable);
    }

    // A folder opens but cannot be read: the reason names the path.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileReader reader(fd, folder);
    // Opening a folder read-only succeeds on POSIX systems and the read then fails with EISDIR, so
    // the error has to come through the reader.
    auto got = IsExecutable(reader);
    ::close(fd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to read file: read " + folder + ": is a directory");
}

}  // namespace
}  // namespace launcher::executable
