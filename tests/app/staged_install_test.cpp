// The fault matrix of installs and updates: whatever breaks (the network, the archive, the
// disk, the process itself), the application is afterwards either exactly the version it was
// or completely the new one, and the next update of it succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/library_fixture.h"
#include "platform/file.h"
#include "support/child_process.h"

namespace launcher::app::library_test {
namespace {

namespace fs = std::filesystem;

// A folder as a map from relative path to what stands there: file contents, "link -> target"
// for symbolic links, "folder" for folders. Two equal maps mean byte-for-byte equal trees.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        if (it->is_symlink()) {
            out[rel] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "folder";
        } else {
            out[rel] = TempDir::Read(it->path().string());
        }
    }
    return out;
}

// The 12-byte marker of a version with these three numbers.
std::string markerBytes(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    std::string bytes(12, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((major >> (8 * i)) & 0xff);
        bytes[4 + i] = static_cast<char>((minor >> (8 * i)) & 0xff);
        bytes[8 + i] = static_cast<char>((patch >> (8 * i)) & 0xff);
    }
    return bytes;
}

class StagedInstallTest : public LibraryTest {
protected:
    static std::vector<ZipEntry> v1Entries() {
        return {ZipEntry::File("Game.exe", "MZ one"), ZipEntry::File("data/level.txt", "level one"),
                ZipEntry::File("readme.txt", "one")};
    }
    static std::vector<ZipEntry> v2Entries() {
        ZipEntry last = ZipEntry::File("data/level.txt", "level two, last entry");
        last.stored = true;
        return {ZipEntry::File("Game.exe", "MZ two"), ZipEntry::File("readme.txt", "two"), last};
    }

    // Version 1.0.0 installed, with a save file that no archive names.
    void installV1() {
        holdLauncherRecord();
        serveArchiveApp(kAppId, "Game", "1.0.0", v1Entries());
        auto installed = launcher->UpdateApp(id(kAppId));
        ASSERT_TRUE(installed) << installed.error().Message();
        root.Write(std::string("apps/") + kAppId + "/save.dat", "my progress");
        before = snapshot(appDir());
        ASSERT_EQ(before.at(".version"), markerBytes(1, 0, 0));
    }

    // Serves 2.0.0 as `reply` (its body the v2 archive unless the reply has one) with `hash`.
    void serveV2(Reply reply, std::optional<std::string> hash = std::nullopt) {
        const std::string path = archivePath(kAppId, "2.0.0");
        if (reply.body.empty()) reply.body = zipBytes(v2Entries());
        reply.contentType = "application/zip";
        const auto size = static_cast<std::int64_t>(reply.body.size());
        server.Set(path, reply);
        nlohmann::json file = fileJson("00000000-0000-4000-8000-0000000000f2", "release-archive", url(path), size);
        if (hash) file["hash"] = *hash;
        serveApp(kAppId, "Game", {releaseJson("00000000-0000-4000-8000-0000000000a2", "2.0.0", true, {file})});
    }

    // The whole of version 2.0.0 with the save file kept.
    std::map<std::string, std::string> expectedV2() const {
        std::map<std::string, std::string> want = {
            {"Game.exe", "MZ two"},      {"data", "folder"},         {"data/level.txt", "level two, last entry"},
            {"readme.txt", "two"},       {"save.dat", "my progress"}, {".version", markerBytes(2, 0, 0)},
        };
        return want;
    }

    // Nothing of a transaction is left beside the application's folder.
    void expectNoLeftovers() {
        if (!fs::exists(root.Sub("apps"))) return;  // nothing was ever staged
        for (const auto& entry : fs::directory_iterator(root.Sub("apps"))) {
            EXPECT_EQ(entry.path().filename().string().find('.'), std::string::npos) << entry.path();
        }
    }

    void expectUpdateToV2Succeeds() {
        serveV2(Reply{});
        auto updated = launcher->UpdateApp(id(kAppId));
        ASSERT_TRUE(updated) << updated.error().Message();
        EXPECT_EQ(snapshot(appDir()), expectedV2());
        expectNoLeftovers();
    }

    std::map<std::string, std::string> before;
};

TEST_F(StagedInstallTest, AFailedUpdateLeavesTheInstalledVersionAsItWas) {
    const std::string v2 = zipBytes(v2Entries());
    // The stored last entry's data stands in the archive as it is: one changed byte breaks its
    // checksum, found only when the entry has been read to its end.
    std::string badCrc = v2;
    const size_t at = badCrc.rfind("level two, last entry");
    ASSERT_NE(at, std::string::npos);
    badCrc[at] = 'L';
    Reply cut;
    cut.body = v2;
    cut.closeAfter = v2.size() / 2;
    Reply corrupt;
    corrupt.body = badCrc;

    const struct {
        const char* name;
        Reply reply;
        std::optional<std::string> hash;
        const char* failure;  // the text of "app-update-failed"
        const char* error;    // the start of the returned error
    } cases[] = {
        {"download cut off", cut, std::nullopt, "failed to download file", "failed to download file: "},
        {"digest mismatch", Reply{}, "sha256:" + std::string(64, '0'), "failed to download file", "failed to download file: "},
        {"bad checksum in the last entry", corrupt, std::nullopt, "failed to extract archive", "failed to extract archive: "},
    };
    installV1();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        serveV2(c.reply, c.hash);
        auto updated = launcher->UpdateApp(id(kAppId));
        ASSERT_FALSE(updated);
        EXPECT_TRUE(updated.error().Message().starts_with(c.error)) << updated.error().Message();
        const auto events = ctx.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "app-update-failed");
        EXPECT_EQ(events.back().values.at(1), c.failure);
        EXPECT_EQ(snapshot(appDir()), before);
        expectNoLeftovers();
        EXPECT_FALSE(launcher->GetIsUpdatingApp());
        // Nothing of the download is kept, a broken transfer's partial included.
        EXPECT_FALSE(exists(downloadPath()));
    }
    expectUpdateToV2Succeeds();
}

TEST_F(StagedInstallTest, AFreshInstallWhoseFifthEntryIsDamagedReportsItAndLeavesNothingInstalled) {
    // Forty entries, the fifth damaged; the workers extract the others meanwhile.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 40; ++i) {
        ZipEntry entry = ZipEntry::File("data/file" + std::to_string(i) + ".txt", "entry number " + std::to_string(i));
        entry.stored = true;
        entries.push_back(entry);
    }
    std::string bytes = zipBytes(entries);
    const size_t at = bytes.find("entry number 4");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'E';
    holdLauncherRecord();
    Reply corrupt;
    corrupt.body = bytes;
    serveV2(corrupt);

    auto installed = launcher->UpdateApp(id(kAppId));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(),
              "failed to extract archive: failed to extract file: failed to write file: CRC error");
    const auto events = ctx.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "app-update-failed");
    EXPECT_FALSE(fs::exists(appDir()));
    expectNoLeftovers();
    EXPECT_FALSE(exists(downloadPath()));
    EXPECT_FALSE(launcher->GetIsUpdatingApp());
    auto isInstalled = launcher->IsAppInstalled(id(kAppId));
    EXPECT_FALSE(isInstalled && *isInstalled);
}

TEST_F(StagedInstallTest, ADownloadThatBreaksOffResumesAndInstallsTheRightFiles) {
    installV1();
    const std::string v2 = zipBytes(v2Entries());
    serveV2(Reply{});
    // The archive breaks off half-way; asked again, the server sends the rest.
    Reply cut;
    cut.body = v2;
    cut.contentType = "application/zip";
    cut.headers = {{"ETag", "\"v2-archive\""}};
    cut.closeAfter = v2.size() / 2;
    cut.reset = true;
    Reply rest = cut;
    rest.closeAfter.reset();
    rest.reset = false;
    rest.status = 206;
    const std::string path = archivePath(kAppId, "2.0.0");
    server.SetSequence(path, {cut, rest});
    ctx.Clear();

    auto updated = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(snapshot(appDir()), expectedV2());
    expectNoLeftovers();
    const auto requests = server.RequestsFor(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), fmt::format("bytes={}-", v2.size() / 2));
    EXPECT_EQ(requests[1].Header("If-Range"), "\"v2-archive\"");

    // The page saw the count climb to the whole size without going back.
    std::uint64_t shown = 0;
    int progress = 0;
    for (const auto& event : ctx.Events()) {
        if (event.name != "app-update-progress") continue;
        ++progress;
        const auto current = event.values.at(1).get<std::uint64_t>();
        EXPECT_GE(current, shown);
        EXPECT_EQ(event.values.at(2).get<std::uint64_t>(), v2.size());
        shown = current;
    }
    EXPECT_GT(progress, 0);
    EXPECT_EQ(shown, v2.size());
}

TEST_F(StagedInstallTest, AFullDiskDuringExtractionLeavesTheInstalledVersionAsItWas) {
    installV1();
    serveV2(Reply{});
    // Every write into the staging folder finds the disk full.
    platform::SetWriteFaultForTesting([](const std::string& path, std::uint64_t) {
        return path.find(".staging") != std::string::npos ? ENOSPC : 0;
    });
    auto updated = launcher->UpdateApp(id(kAppId));
    platform::SetWriteFaultForTesting(nullptr);
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().Message().find("no space left on device"), std::string::npos) << updated.error().Message();
    EXPECT_EQ(snapshot(appDir()), before);
    expectNoLeftovers();
    EXPECT_FALSE(exists(downloadPath()));

    // The disk fills up during the download: what arrived is not kept either.
    platform::SetWriteFaultForTesting([download = downloadPath()](const std::string& path, std::uint64_t) {
        return path == download ? ENOSPC : 0;
    });
    updated = launcher->UpdateApp(id(kAppId));
    platform::SetWriteFaultForTesting(nullptr);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().Message().starts_with("failed to download file: ")) << updated.error().Message();
    EXPECT_EQ(snapshot(appDir()), before);
    EXPECT_FALSE(exists(downloadPath()));
    expectUpdateToV2Succeeds();
}

TEST_F(StagedInstallTest, LinksInTheApplicationFolderNeverLeadOutside) {
    installV1();
    root.Write("outside_dir/keep.txt", "outside");
    root.Write("outside_file", "outside file");
    std::error_code linked;
    fs::create_directory_symlink("../../outside_dir", appDir() + "/dirlink", linked);
    if (linked == std::errc::function_not_supported) GTEST_SKIP() << "no symbolic links here: " << linked.message();
    ASSERT_FALSE(linked) << linked.message();
    fs::create_symlink("../../outside_file", appDir() + "/filelink");
    before = snapshot(appDir());

    // An entry under the folder link makes a real folder in the link's place; nothing outside
    // changes.
    Reply through;
    std::vector<ZipEntry> entries = v2Entries();
    entries.insert(entries.begin(), ZipEntry::File("dirlink/pwned.txt", "pwned"));
    through.body = zipBytes(entries);
    serveV2(through);
    auto updated = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_FALSE(fs::exists(root.Sub("outside_dir/pwned.txt")));
    EXPECT_FALSE(fs::is_symlink(appDir() + "/dirlink"));
    EXPECT_EQ(TempDir::Read(appDir() + "/dirlink/pwned.txt"), "pwned");
    expectNoLeftovers();

    // A file entry at the file link's name replaces the link; the file it pointed at stays.
    Reply over;
    entries = v2Entries();
    entries.push_back(ZipEntry::File("filelink", "new content"));
    over.body = zipBytes(entries);
    serveV2(over);
    updated = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(TempDir::Read(root.Sub("outside_file")), "outside file");
    EXPECT_FALSE(fs::is_symlink(appDir() + "/filelink"));
    EXPECT_EQ(TempDir::Read(appDir() + "/filelink"), "new content");
    EXPECT_EQ(snapshot(root.Sub("outside_dir")), (std::map<std::string, std::string>{{"keep.txt", "outside"}}));
}

// A name that is a file in one version and a folder in the next (or the other way round)
// takes the new version's kind. The staging copy shares its files with the installed version
// through hard links: none of them is written to on the way.
TEST_F(StagedInstallTest, AFileThatBecomesAFolderAndAFolderThatBecomesAFile) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0",
                    {ZipEntry::File("Game.exe", "MZ one"), ZipEntry::File("data", "one file"),
                     ZipEntry::File("lib/a.so", "a"), ZipEntry::File("lib/deep/b.so", "b")});
    ASSERT_TRUE(launcher->UpdateApp(id(kAppId)));
    // Other names of the installed files: they show any write through a link.
    fs::create_hard_link(appDir() + "/data", root.Sub("data.installed"));
    fs::create_hard_link(appDir() + "/lib/a.so", root.Sub("a.installed"));

    serveArchiveApp(kAppId, "Game", "2.0.0",
                    {ZipEntry::File("Game.exe", "MZ two"), ZipEntry::File("data/levels.pak", "levels"),
                     ZipEntry::File("lib", "now a file")});
    auto updated = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(snapshot(appDir()), (std::map<std::string, std::string>{{"Game.exe", "MZ two"},
                                                                     {"data", "folder"},
                                                                     {"data/levels.pak", "levels"},
                                                                     {"lib", "now a file"},
                                                                     {".version", markerBytes(2, 0, 0)}}));
    EXPECT_EQ(TempDir::Read(root.Sub("data.installed")), "one file");
    EXPECT_EQ(TempDir::Read(root.Sub("a.installed")), "a");
    expectNoLeftovers();

    // And back again.
    fs::create_hard_link(appDir() + "/lib", root.Sub("lib.installed"));
    serveArchiveApp(kAppId, "Game", "3.0.0",
                    {ZipEntry::File("Game.exe", "MZ three"), ZipEntry::File("data", "a file again"),
                     ZipEntry::File("lib/c.so", "c")});
    updated = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(snapshot(appDir()), (std::map<std::string, std::string>{{"Game.exe", "MZ three"},
                                                                     {"data", "a file again"},
                                                                     {"lib", "folder"},
                                                                     {"lib/c.so", "c"},
                                                                     {".version", markerBytes(3, 0, 0)}}));
    EXPECT_EQ(TempDir::Read(root.Sub("lib.installed")), "now a file");
    expectNoLeftovers();
}

// While a program runs from the application's folder (its executable there, or only its
// working folder), an update and a removal are refused at once with the application's name,
// before anything is downloaded or changed: the program keeps its folder, and what it saves
// afterwards is there. Once it has ended, both go through.
TEST_F(StagedInstallTest, AnUpdateOrRemovalWhileTheProgramRunsIsRefusedAndItsLaterSaveStays) {
    holdLauncherRecord();
    ZipEntry program = ZipEntry::Unix("Game.exe", 0755, TempDir::Read(testing::SaverProgram()));
    serveArchiveApp(kAppId, "Game", "1.0.0", {program, ZipEntry::File("readme.txt", "one")});
    ASSERT_TRUE(launcher->UpdateApp(id(kAppId)));
    root.Write(std::string("apps/") + kAppId + "/save.dat", "my progress");
    before = snapshot(appDir());
    serveV2(Reply{});
    const std::string archive = archivePath(kAppId, "2.0.0");

    const std::string exe = appDir() + "/Game.exe";
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;  // where it is told to save, and where it saves
        std::string workingDir;
    } runs[] = {
        {"its executable in the folder", exe, {appDir() + "/go", appDir() + "/later.sav", "saved later"}, root.Path()},
        {"only its working folder there", testing::SaverProgram(), {"go", "later.sav", "saved later"}, appDir()},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        testing::ChildProcess game(run.program, run.args, run.workingDir);
        ASSERT_TRUE(game.WaitUntilRunning(run.program));

        const struct {
            const char* name;
            std::function<Result<void>()> run;
            const char* error;
        } operations[] = {
            {"update", [&] { return launcher->UpdateApp(id(kAppId)); }, "Game is running: close it to update"},
            {"removal", [&] { return launcher->DeleteApp(id(kAppId)); }, "Game is running: close it to remove it"},
        };
        for (const auto& op : operations) {
            SCOPED_TRACE(op.name);
            ctx.Clear();
            auto done = op.run();
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().Message(), op.error);
            for (const auto& event : ctx.Events()) EXPECT_FALSE(event.name.starts_with("app-update-")) << event.name;
            EXPECT_FALSE(launcher->GetIsUpdatingApp());
            EXPECT_TRUE(server.RequestsFor(archive).empty());
            EXPECT_FALSE(exists(downloadPath()));
            EXPECT_EQ(snapshot(appDir()), before);
            expectNoLeftovers();
            EXPECT_TRUE(game.Running());
        }

        // The program saves now: the save is in the application's folder.
        root.Write(std::string("apps/") + kAppId + "/go", "");
        const std::string save = appDir() + "/later.sav";
        for (int i = 0; i < 1000 && !(exists(save) && TempDir::Read(save) == "saved later"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(TempDir::Read(save), "saved later");
        game.Kill();
        fs::remove(save);
        fs::remove(appDir() + "/go");
    }

    // Once it has ended, the update goes through, and so does the removal after it.
    ctx.Clear();
    auto updated = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(snapshot(appDir()), expectedV2());
    expectNoLeftovers();
    ASSERT_TRUE(launcher->DeleteApp(id(kAppId)));
    EXPECT_FALSE(exists(appDir()));
    expectNoLeftovers();
}

// A program started from the application's folder while the new version is put together keeps
// its folder: the update stops before the swap, with the same refusal, and leaves the old
// version, with no staging folder and no download left.
TEST_F(StagedInstallTest, AProgramStartedDuringTheUpdateStopsItBeforeTheSwap) {
    installV1();
    serveV2(Reply{});
    std::unique_ptr<testing::ChildProcess> game;
    ctx.SetOnEmit([&](const RecordingContext::Event& event) {
        if (event.name != "app-update-extracting") return;
        // It works in the application's folder and is never told to save.
        game = std::make_unique<testing::ChildProcess>(testing::SaverProgram(),
                                                       std::vector<std::string>{"never", "x", "y"}, appDir());
        EXPECT_TRUE(game->WaitUntilRunning(testing::SaverProgram()));
    });
    auto updated = launcher->UpdateApp(id(kAppId));
    ctx.SetOnEmit(nullptr);
    ASSERT_TRUE(game);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().Message(), "Game is running: close it to update");
    const auto events = ctx.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "app-update-failed");
    EXPECT_EQ(events.back().values.at(1), "Game is running: close it to update");
    EXPECT_FALSE(launcher->GetIsUpdatingApp());
    EXPECT_EQ(snapshot(appDir()), before);
    expectNoLeftovers();
    EXPECT_FALSE(exists(downloadPath()));
    EXPECT_TRUE(game->Running());

    game.reset();
    expectUpdateToV2Succeeds();
}

TEST_F(StagedInstallTest, OneOperationPerApplicationAtATime) {
    installV1();
    serveV2(Reply{});
    // While the update extracts, a delete, an install and a second update of the same
    // application are refused at once; another application is not held up.
    std::vector<std::string> refusals;
    ctx.SetOnEmit([&](const RecordingContext::Event& event) {
        if (event.name != "app-update-extracting") return;
        const std::vector<std::function<Result<void>()>> ops{
            [&] { return launcher->DeleteApp(id(kAppId)); },
            [&] { return launcher->InstallApp(id(kAppId)); },
            [&] { return launcher->UpdateApp(id(kAppId)); },
            [&] { return launcher->LaunchApp(id(kAppId)); },
            [&] { return launcher->LaunchInstalledApp(id(kAppId)); },
        };
        for (const auto& op : ops) {
            auto refused = op();
            refusals.push_back(refused ? "ran" : refused.error().Message());
        }
    });
    auto updated = launcher->UpdateApp(id(kAppId));
    ctx.SetOnEmit(nullptr);
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(refusals, std::vector<std::string>(5, "app is updating"));
    EXPECT_EQ(snapshot(appDir()), expectedV2());

    // A launch while the application is being removed is refused too (the removal fetches the
    // record once it holds the application).
    refusals.clear();
    bool asked = false;
    ctx.SetOnEmit([&](const RecordingContext::Event& event) {
        if (event.name != "launcher-app" || std::exchange(asked, true)) return;
        auto refused = launcher->LaunchApp(id(kAppId));
        refusals.push_back(refused ? "ran" : refused.error().Message());
    });
    auto deleted = launcher->DeleteApp(id(kAppId));
    ctx.SetOnEmit(nullptr);
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_EQ(refusals, std::vector<std::string>{"app is updating"});
    EXPECT_FALSE(exists(appDir()));
}

// The update is killed at each step of its transaction, then a fresh launcher starts: the
// application is whole (the old version before the swap, the new one after it) and updates.
TEST_F(StagedInstallTest, AKilledUpdateIsFinishedOrRolledBackAtTheNextStart) {
    const struct {
        const char* point;
        bool newVersion;  // whether the swap had happened
    } cases[] = {
        {"staged", false}, {"extracted-entry", false}, {"filled", false}, {"marked", false}, {"swap-aside", false}, {"swap-done", true},
    };
    installV1();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        serveV2(Reply{});
        const std::string crashAt = std::string("LAUNCHER_CRASH_AT=") + c.point;
        testing::ChildProcess runner(INSTALL_RUNNER,
                                     {root.Path(), server.Url() + "/v2", TestCa::Shared().CaFile(), kLauncherId, kAppId},
                                     "", {crashAt, "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(runner.WaitEndedAtCrashPoint()) << runner.Status();

        // The next start finishes or rolls back what the killed run left.
        RecordingContext nextCtx;
        Launcher next(system, options(kLauncherId));
        next.OnStartup(nextCtx);
        // The recovery runs beside the start-up; what it left is looked at once it has ended.
        next.WaitForRecovery();
        if (c.newVersion) {
            EXPECT_EQ(snapshot(appDir()), expectedV2());
        } else {
            EXPECT_EQ(snapshot(appDir()), before);
        }
        expectNoLeftovers();
        // Back to version 1 for the next row, through an ordinary update.
        serveArchiveApp(kAppId, "Game", "1.0.0", v1Entries());
        ASSERT_TRUE(next.UpdateApp(id(kAppId)));
        root.Write(std::string("apps/") + kAppId + "/save.dat", "my progress");
        before = snapshot(appDir());
    }
    expectUpdateToV2Succeeds();
}

// A first install is killed at each step, from the stream's first entry written while the
// download waits to the swap: the next start leaves nothing of it beside the applications
// (nothing installed before the swap, the whole application after it), and an install then
// succeeds and clears what the stream left.
TEST_F(StagedInstallTest, AKilledFirstInstallLeavesNothingOrTheWholeApp) {
    const struct {
        const char* point;
        bool installed;  // whether the swap had happened
    } cases[] = {
        {"streamed-entry", false}, {"staged", false}, {"adopted-stream", false},
        {"extracted-entry", false}, {"filled", false}, {"marked", false}, {"swap-done", true},
    };
    holdLauncherRecord();
    // Two entries larger than the download's write buffer, stored as they are, and the body
    // held part-way through the second: the first is on disk and whole by then, and the stream
    // writes it while the download cannot end.
    std::vector<ZipEntry> entries = {ZipEntry::File("Game.exe", "MZ" + std::string(400000, 'g')),
                                     ZipEntry::File("data/big.bin", std::string(400000, 'b')),
                                     ZipEntry::File("readme.txt", "two")};
    for (auto& entry : entries) entry.stored = true;
    const std::string body = zipBytes(entries);
    const std::size_t second = body.find(std::string("PK\x03\x04", 4), 4);
    ASSERT_NE(second, std::string::npos);
    const std::map<std::string, std::string> installedV2 = {
        {"Game.exe", entries[0].data},   {"data", "folder"},
        {"data/big.bin", entries[1].data}, {"readme.txt", "two"}, {".version", markerBytes(2, 0, 0)},
    };
    const std::string firstStreamed = downloadPath() + ".stream/Game.exe";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        Reply held;
        held.body = body;
        held.holdAfter = second + 30 + std::string("data/big.bin").size() + 300000;
        held.holdGate = std::make_shared<testing::Gate>();
        serveV2(held);
        const std::string crashAt = std::string("LAUNCHER_CRASH_AT=") + c.point;
        testing::ChildProcess runner(INSTALL_RUNNER,
                                     {root.Path(), server.Url() + "/v2", TestCa::Shared().CaFile(), kLauncherId, kAppId},
                                     "", {crashAt, "ASAN_OPTIONS=detect_leaks=0"});
        if (std::string_view(c.point) != "streamed-entry") {
            // The body goes on once the stream has written the first entry whole.
            ASSERT_TRUE(held.holdGate->WaitReached(std::chrono::seconds(30)));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!(fs::exists(firstStreamed) && fs::file_size(firstStreamed) == entries[0].data.size())) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream wrote nothing";
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            held.holdGate->Open();
        }
        ASSERT_TRUE(runner.WaitEndedAtCrashPoint()) << runner.Status();
        held.holdGate->Open();

        RecordingContext nextCtx;
        Launcher next(system, options(kLauncherId));
        next.OnStartup(nextCtx);
        next.WaitForRecovery();
        if (c.installed) {
            EXPECT_EQ(snapshot(appDir()), installedV2);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(appDir())));
        }
        expectNoLeftovers();
        // An install after it succeeds whole, and nothing of the killed stream stays.
        Reply whole;
        whole.body = body;
        serveV2(whole);
        if (!c.installed) {
            auto installed = next.InstallApp(id(kAppId));
            ASSERT_TRUE(installed) << installed.error().Message();
        }
        EXPECT_EQ(snapshot(appDir()), installedV2);
        EXPECT_FALSE(fs::exists(downloadPath() + ".stream"));
        expectNoLeftovers();
        ASSERT_TRUE(next.DeleteApp(id(kAppId)));
    }
}

TEST_F(StagedInstallTest, AFailedFileInstallKeepsTheOldVersion) {
    installV1();
    const std::string good = "/files/good.bin";
    server.Set(good, Reply::Text("new program"));
    server.Set("/files/missing.bin", Reply::Text("gone", 404));
    nlohmann::json first = fileJson("00000000-0000-4000-8000-0000000000b1", "release", url(good));
    first["originalPath"] = "Game.exe";
    nlohmann::json second = fileJson("00000000-0000-4000-8000-0000000000b2", "release", url("/files/missing.bin"));
    second["originalPath"] = "data/level.txt";
    serveApp(kAppId, "Game", {releaseJson("00000000-0000-4000-8000-0000000000a3", "3.0.0", false, {first, second})});
    ctx.Clear();

    auto updated = launcher->UpdateApp(id(kAppId));
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().Message().starts_with("failed to download file: ")) << updated.error().Message();
    ASSERT_FALSE(ctx.Events().empty());
    EXPECT_EQ(ctx.Events().back().name, "app-update-failed");
    EXPECT_EQ(ctx.Events().back().values.at(1), "failed to download file");
    EXPECT_EQ(snapshot(appDir()), before);
    expectNoLeftovers();
    EXPECT_FALSE(launcher->GetIsUpdatingApp());

    // With every file there, the files replace theirs and the rest of the folder stays.
    server.Set("/files/missing.bin", Reply::Text("level three"));
    updated = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(updated) << updated.error().Message();
    auto want = before;
    want["Game.exe"] = "new program";
    want["data/level.txt"] = "level three";
    want[".version"] = markerBytes(3, 0, 0);
    EXPECT_EQ(snapshot(appDir()), want);
    EXPECT_EQ(ctx.Events().back().name, "app-update-completed");
}

}  // namespace
}  // namespace launcher::app::library_test
