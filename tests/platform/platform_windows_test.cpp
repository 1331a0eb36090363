// Files, folder handles, paths and sockets, what only Windows has: a file that someone holds
// open cannot be replaced, "\" and a drive's ":" end a path element too, the launcher's paths
// use forward slashes whatever the system hands it, a peer whose socket has gone has no owner
// to vouch for it, closing a listener wakes an accept that waits on it, and text from the
// environment arrives as UTF-8.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

using testing::TempDir;

// Windows keeps a file that someone has open from being replaced, which is the rule the
// updater's swap and the staged install live with; once it is closed the rename goes through.
TEST(WindowsFiles, RenamesOverAFileOnceNobodyHoldsIt) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Sub("old"), "old", 0644).has_value());
    ASSERT_TRUE(WriteFile(dir.Sub("new"), "new", 0644).has_value());
    auto reader = File::Open(dir.Sub("old"), OpenMode::Read());
    ASSERT_TRUE(reader.has_value());
    auto refused = Rename(dir.Sub("new"), dir.Sub("old"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrorCode::Permission)) << refused.error().Message();
    EXPECT_EQ(*ReadFile(dir.Sub("old"), 100), "old");
    ASSERT_TRUE(reader->Close().has_value());
    auto renamed = Rename(dir.Sub("new"), dir.Sub("old"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
    EXPECT_EQ(*ReadFile(dir.Sub("old"), 100), "new");
}

TEST(WindowsFolders, BackslashesAndDrivesEndAPathElement) {
    TempDir dir;
    auto root = Folder::Open(dir.Path());
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    for (const char* name : {"a\\b", "C:x", "..\\x"}) {
        SCOPED_TRACE(name);
        auto child = root->OpenOrMakeChild(name, 0755);
        ASSERT_FALSE(child.has_value());
        EXPECT_TRUE(Is(child.error(), ErrorCode::InvalidArgument));
        auto removed = root->RemoveChild(name);
        ASSERT_FALSE(removed.has_value());
        EXPECT_TRUE(Is(removed.error(), ErrorCode::InvalidArgument));
    }
    auto names = ListFolder(dir.Path());
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(names->empty());
}

TEST(WindowsSystem, PathsUseForwardSlashes) {
    auto exe = ExecutablePath();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->find('\\'), std::string::npos) << *exe;
    EXPECT_TRUE(exe->ends_with(".exe")) << *exe;
    EXPECT_TRUE(IsAbsolutePath(*exe));
    EXPECT_TRUE(IsAbsolutePath("C:\\x"));
    EXPECT_TRUE(IsAbsolutePath("//server/share"));
    EXPECT_FALSE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("C:x"));
    EXPECT_EQ(PathFromSystem("C:\\Users\\me\\AppData"), "C:/Users/me/AppData");
    auto cwd = WorkingFolder();
    ASSERT_TRUE(cwd.has_value());
    EXPECT_EQ(cwd->find('\\'), std::string::npos);
}

// Text from the environment (APPDATA above all, which holds the user's name) reaches the
// launcher as UTF-8 whatever the system's code page: the C runtime's getenv would give the
// characters outside that code page as "?".
TEST(WindowsSystem, EnvironmentTextArrivesAsUtf8) {
    const wchar_t* name = L"LAUNCHER_TEST_TEXT";
    struct Row {
        const wchar_t* value;  // null: not set
        std::optional<std::string> expected;
    } rows[] = {
        {L"C:\\Users\\Zo\u00eb \u65e5\u672c\\AppData\\Roaming",
         std::string("C:\\Users\\Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac\\AppData\\Roaming")},
        {L"plain", std::string("plain")},
        {nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        SetEnvironmentVariableW(name, row.value);
        EXPECT_EQ(EnvironmentVariable("LAUNCHER_TEST_TEXT"), row.expected);
    }
}

TEST(WindowsThreads, OnlyTheCallingThreadIsLowered) {
    const int before = GetThreadPriority(GetCurrentThread());
    int inside = before;
    std::thread([&] {
        LowerThisThreadPriority();
        inside = GetThreadPriority(GetCurrentThread());
    }).join();
    EXPECT_EQ(inside, THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), before);
}

TEST(WindowsSockets, APeerWhoseSocketIsGoneIsNotTakenForTheSameUser) {
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    auto client = Connection::Dial((*listener)->Port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    ASSERT_TRUE((*client)->Close().has_value());
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    // No process holds the peer's socket any more: there is no owner to vouch for it.
    auto same = (*server)->PeerIsSameUser();
    EXPECT_FALSE(same.has_value() && *same);
}

TEST(WindowsSockets, ClosingAListenerWakesItsAccept) {
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value());
    std::promise<bool> failed;
    std::thread accepting([&] { failed.set_value(!(*listener)->Accept().has_value()); });
    // Either the close comes first and accept fails at once, or accept is woken by it.
    ASSERT_TRUE((*listener)->Close().has_value());
    accepting.join();
    EXPECT_TRUE(failed.get_future().get());
}

}  // namespace
}  // namespace launcher::platform
