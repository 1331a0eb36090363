// The download, what only Linux has: the permission bits of the folders and the file it makes,
// an old read-only file or a link at the path, and an ordinary user's refusals at each step of
// the file system (the tests may run as root).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/download_fixture.h"
#include "support/ordinary_user.h"

namespace launcher::net {
namespace {

using testing::AsOrdinaryUser;
using testing::Reply;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST_F(DownloadTest, MakesMissingParentFoldersAndReplacesAnOldFile) {
    const mode_t mask = currentUmask();
    m_server.Set("/file", Reply::Text("new"));
    const std::string nested = m_dir.Sub("a/b/c/file.bin");
    ASSERT_TRUE(Download(m_server.Url() + "/file", nullptr, nested));
    EXPECT_EQ(TempDir::Read(nested), "new");
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(::stat(m_dir.Sub(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750 & ~mask);
    }
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

    // An old, longer and read-only file at the path is removed first, not written through.
    const std::string old = m_dir.Write("old/app.exe", "an old and much longer executable");
    ASSERT_EQ(::chmod(old.c_str(), 0444), 0);
    const std::string link = m_dir.Sub("old/link");
    ASSERT_EQ(::symlink(old.c_str(), link.c_str()), 0);
    ASSERT_TRUE(Download(m_server.Url() + "/file", nullptr, old));
    EXPECT_EQ(TempDir::Read(old), "new");
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    // A link at the path is replaced itself; the file it pointed to stays as it was.
    ASSERT_TRUE(Download(m_server.Url() + "/file", nullptr, link));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(TempDir::Read(link), "new");
}

TEST_F(DownloadTest, FileSystemFailuresAtEachStep) {
    m_server.Set("/file", Reply::Large(100));
    const std::string url = m_server.Url() + "/file";
    const std::string occupied = m_dir.Write("occupied", "a file, not a folder");
    const std::string locked = m_dir.Sub("locked");
    std::filesystem::create_directories(locked);
    const std::string oldFile = m_dir.Write("locked/old.bin", "old");
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

    struct Case {
        std::string path;
        std::string message;
        bool logged;
    } cases[] = {
        {oldFile, "failed to remove file " + oldFile + ": remove " + oldFile + ": permission denied", false},
        {occupied + "/x.bin", "failed to check if file exists: lstat " + occupied + "/x.bin: not a directory", true},
        {locked + "/sub/x.bin",
         "failed to create a directory " + locked + "/sub: mkdir " + locked + "/sub: permission denied\n", true},
        {locked + "/x.bin",
         "failed to create a file downloaded " + url + " to " + locked + "/x.bin: open " + locked +
             "/x.bin: permission denied\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        m_ctx.Clear();
        Result<void> result;
        AsOrdinaryUser([&] { result = Download(url, nullptr, c.path); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), c.message);
        if (c.logged) {
            EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), ElementsAre(c.message));
        } else {
            EXPECT_THAT(m_ctx.LogTexts(LogLevel::Error), IsEmpty());
        }
    }
    EXPECT_EQ(TempDir::Read(oldFile), "old");
    EXPECT_FALSE(std::filesystem::exists(locked + "/x.bin"));
}

}  // namespace
}  // namespace launcher::net
