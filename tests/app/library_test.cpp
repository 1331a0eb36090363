// Installing, checking, updating and removing applications through the Launcher, against a
// real loopback HTTPS catalogue, real archives and a real launcher folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <regex>

#include <fmt/format.h>

#include "app/library_fixture.h"
#include "support/digest.h"
#include "core/path.h"
#include "core/semver.h"
#include "support/removal_block.h"
#include "support/start_probe.h"
#include "marker/marker.h"
#include "platform/socket.h"

namespace launcher::app::library_test {
namespace {

using testing::Gate;
using testing::PatternBody;

std::string sha256(const std::string& data) { return testing::Sha256Hex(data); }

// Expected messages are built from the parser's own wording, so they need no change when that
// wording does. The text passed in must be one that does not parse, because the error is read
// without a test.
std::string parseError(const std::string& text) { return Semver::Parse(text).error().Message(); }

// A failed read becomes text as well, so a comparison with the expected version prints the reason
// in place of stopping at a missing value.
std::string markerOf(const std::string& folder) {
    auto read = marker::ReadVersion(folder);
    return read ? read->String() : "error: " + read.error().Message();
}

// The names of the events that came after the record fetches.
std::vector<std::string> updateEvents(const RecordingContext& ctx) {
    std::vector<std::string> names;
    for (const auto& name : ctx.EventNames()) {
        // The prefix drops the "launcher-app" events that the record fetches send. It also matches
        // "app-update-available", so a test that runs an update check before calling this sees
        // that name too.
        if (name.starts_with("app-update")) names.push_back(name);
    }
    return names;
}

TEST_F(LibraryTest, ArchiveInstallEmitsItsEventsInOrderAndLeavesTheAppInPlace) {
    holdLauncherRecord();
    const std::string program = "MZ" + PatternBody(100000);
    ZipEntry stored = ZipEntry::File("Game.exe", program);
    stored.stored = true;  // incompressible on purpose: the download takes several chunks
    const nlohmann::json app =
        serveArchiveApp(kAppId, "Game", "1.2.0", {stored, ZipEntry::File("data/level1.txt", "level one")});
    const nlohmann::json record = eventRecord(app);
    // Taking the value without a test is possible here because eventRecord has just decoded the
    // same JSON and would have reported a failure.
    const auto decoded = *model::FromJson<model::AppV2>(app);
    const model::ReleaseV2& release = decoded.Releases->Entities.at(0);
    const model::File& archive = release.Files->Entities.at(0);
    const auto size = static_cast<std::uint64_t>(*archive.Size);

    // The flag as each event leaves: set while downloading, cleared before the others.
    std::vector<std::pair<std::string, bool>> flags;
    // The context was cleared by holdLauncherRecord and nothing was sent since, so the handler
    // adds one entry for each event recorded from here on, and flags[i] belongs to events[i].
    ctx.SetOnEmit([&](const RecordingContext::Event& event) { flags.emplace_back(event.name, launcher->GetIsUpdatingApp()); });

    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_TRUE(installed) << installed.error().Message();

    const auto events = ctx.Events();
    // Two record announcements, at least four progress events, then extracting and completed. This
    // is asserted first because the lines below index into the list.
    ASSERT_GE(events.size(), 2u + 4u + 2u);
    EXPECT_EQ(events[0].name, "launcher-app");
    EXPECT_EQ(events[1].name, "launcher-app");
    std::uint64_t previous = 0;
    std::size_t i = 2;
    for (; i < events.size() && events[i].name == "app-update-progress"; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(events[i].values.size(), 3u);
        EXPECT_EQ(events[i].values[0], record);
        ASSERT_TRUE(events[i].values[1].is_number_unsigned());
        const auto current = events[i].values[1].get<std::uint64_t>();
        // The middle value is the running total and not the size of a chunk. It must rise with
        // each event and by no more than 32 KiB, so an event without new bytes fails here, as does
        // one that lumps chunks together.
        EXPECT_GT(current, previous);
        EXPECT_LE(current - previous, 32u * 1024u);
        previous = current;
        EXPECT_EQ(events[i].values[2], size);
        EXPECT_TRUE(flags[i].second);
    }
    // The stored program alone has 100002 bytes. Three steps of 32768 bytes reach 98304, so at
    // least a fourth is needed to bring the total to the archive's size.
    EXPECT_GE(i - 2, 4u) << "one progress event per chunk";
    EXPECT_EQ(previous, size);
    // The loop stopped at the first event that is not progress, so i is its index. Exactly two
    // events may follow: a progress event that came late, after extraction was announced, would
    // make the list longer.
    ASSERT_EQ(events.size(), i + 2);
    EXPECT_EQ(events[i].name, "app-update-extracting");
    EXPECT_EQ(events[i].values, nlohmann::json::array({record}));
    EXPECT_FALSE(flags[i].second);
    EXPECT_EQ(events[i + 1].name, "app-update-completed");
    EXPECT_EQ(events[i + 1].values, nlohmann::json::array({record}));
    // Both carry the record with its keys in field order, as the progress events do.
    EXPECT_EQ(events[i].orderedValues.dump(), "[" + model::Encode(decoded) + "]");
    // The text is compared because two JSON objects count as equal whatever order their keys were
    // written in, so the comparison of values above cannot see the order.
    EXPECT_EQ(events[i + 1].orderedValues.dump(), "[" + model::Encode(decoded) + "]");
    EXPECT_FALSE(flags[i + 1].second);
    EXPECT_FALSE(launcher->GetIsUpdatingApp());
    EXPECT_EQ(*launcher->GetLastEvent(), "app-update-completed");

    EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), program);
    EXPECT_EQ(TempDir::Read(appDir() + "/data/level1.txt"), "level one");
    EXPECT_EQ(markerOf(appDir()), "1.2.0");
    // The finished install removes its download and the ".stream" path beside it, but keeps the
    // shared ".tmp" folder that holds the downloads of other applications.
    EXPECT_FALSE(exists(downloadPath()));
    EXPECT_FALSE(exists(downloadPath() + ".stream"));
    EXPECT_TRUE(exists(root.Sub(".tmp")));

    const std::string dl = downloadPath();
    const std::string dir = appDir();
    // How many entries were written as the download brought them depends on how far the
    // stream had come when the download ended; the rest were extracted from the file.
    std::vector<std::string> debug = logs(LogLevel::Debug);
    const auto streamedLine = std::find_if(debug.begin(), debug.end(), [](const std::string& line) {
        return std::regex_match(line, std::regex("[0-2] of 2 entries taken as they were streamed"));
    });
    // This must stop the test on failure, since the next lines read and erase through the
    // iterator. The count is expected directly after the first "extracting archive" line, which is
    // why the element before it is read.
    ASSERT_NE(streamedLine, debug.end());
    EXPECT_EQ(streamedLine[-1], "extracting archive to " + dir + "...");
    // The one line whose text varies from run to run is taken out, so that the rest can be
    // compared whole and in order. The iterator must not be used after this.
    debug.erase(streamedLine);
    EXPECT_EQ(debug, (std::vector<std::string>{
                                         "installing app release archive: " + release.String(),
                                         "getting archive file...",
                                         "found archive file " + archive.Id.String() + ": " + archive.Url,
                                         "archive file found: " + archive.String(),
                                         "getting working directory...",
                                         "working directory: " + root.Path(),
                                         "temp download path: " + dl,
                                         "app installation path: " + dir,
                                         "downloading file to " + dl + "...",
                                         "downloaded file to " + dl,
                                         "extracting archive to " + dir + "...",
                                         "extracted archive to " + dir,
                                         "parsing release version: 1.2.0...",
                                         "parsed release version: 1.2.0",
                                         "writing version to " + dir + "...",
                                         "wrote version to " + dir,
                                         "removing temporary download directory " + dl + "...",
                                         "removed temporary download directory " + dl,
                                     }));
    EXPECT_EQ(logs(LogLevel::Info), std::vector<std::string>{"installing app " + std::string(kAppId)});
    EXPECT_EQ(logs(LogLevel::Warning), (std::vector<std::string>{
                                           "check if app is installed: " + decoded.String(),
                                           "applications directory does not exist: " + dir,
                                           "app is not installed",
                                           "app is not installed",
                                       }));
    EXPECT_TRUE(logs(LogLevel::Error).empty());

    // The application now counts as installed and current.
    ctx.Clear();
    auto isInstalled = launcher->IsAppInstalled(id(kAppId));
    ASSERT_TRUE(isInstalled) << isInstalled.error().Message();
    EXPECT_TRUE(*isInstalled);
    auto current = launcher->CheckForAppUpdates(id(kAppId));
    ASSERT_TRUE(current) << current.error().Message();
    EXPECT_EQ(*current, UpdateAvailability::UpToDate);
    // The event names the application by its id, and 0 is UpToDate as a number.
    EXPECT_EQ(ctx.EventsNamed("app-update-available").at(0).values, nlohmann::json::array({kAppId, 0}));
}

TEST_F(LibraryTest, InstallWhileAnotherDownloadRunsIsRefusedAtOnce) {
    holdLauncherRecord();
    auto gate = std::make_shared<Gate>();
    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ game")}, gate);
    serveArchiveApp(kOtherAppId, "Tool", "1.0.0", {ZipEntry::File("Tool.exe", "MZ tool")});

    // The result is declared before the thread that writes it, so it outlives that thread even
    // when an assertion leaves the test early. It may be read only after Join.
    Result<void> first;
    Background running([&] { first = launcher->InstallApp(id(kAppId)); }, {gate});
    // The gate holds the archive's reply before its headers. Once it is reached, the first install
    // is inside its download, so its flag is set and stays set until the gate opens.
    ASSERT_TRUE(gate->WaitReached());
    EXPECT_TRUE(launcher->GetIsUpdatingApp());
    // Both counts are taken while the first install stands still at the gate. Anything that is
    // added before they are compared must therefore come from the two refused calls.
    const std::size_t entries = ctx.Entries().size();
    const std::size_t requests = server.RequestCount();

    // The other application is used on purpose: a refusal here must come from the one flag for
    // downloads and cannot be explained by two calls on the same application.
    auto install = launcher->InstallApp(id(kOtherAppId));
    auto update = launcher->UpdateApp(id(kOtherAppId));
    for (const auto* refused : {&install, &update}) {
        ASSERT_FALSE(*refused);
        EXPECT_EQ(refused->error().Message(), "app is updating");
        EXPECT_TRUE(Is(refused->error(), ErrAppIsUpdating));
    }
    EXPECT_EQ(ctx.Entries().size(), entries) << "no log line and no event";
    EXPECT_EQ(server.RequestCount(), requests);

    // Join opens the gate before it waits, so the held download can finish. After it the result
    // may be read from this thread.
    running.Join();
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(markerOf(appDir()), "1.0.0");
    EXPECT_FALSE(exists(appDir(kOtherAppId)));
}

TEST_F(LibraryTest, TwoInstallsPastTheFirstTestDoNotBothDownload) {
    holdLauncherRecord();
    // Two applications, so that both calls get past the per-application guard; both wait at
    // their first record fetch, so both pass the flag's test on entry together.
    auto records = std::make_shared<Gate>();
    for (const char* appId : {kAppId, kOtherAppId}) {
        serveApp(appId, "Game",
                 {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true,
                              {fileJson("00000000-0000-4000-8000-0000000000f1", "release-archive", url(archivePath(appId, "1.0.0")))})},
                 records);
    }
    // WaitForRequests below counts from here. With the list empty, two requests mean that both
    // installs have sent their record fetch.
    server.ClearRequests();
    // The download that wins stays open until the other call has answered.
    auto download = std::make_shared<Gate>();
    serveArchive(archivePath(kAppId, "1.0.0"), {ZipEntry::File("Game.exe", "MZ game")}, download);
    serveArchive(archivePath(kOtherAppId, "1.0.0"), {ZipEntry::File("Game.exe", "MZ game")}, download);

    // Futures are used in place of plain results because the test does not know which call will
    // answer first, and a future can be waited on for a limited time.
    std::promise<Result<void>> a, b;
    auto resultA = a.get_future(), resultB = b.get_future();
    // Both gates are passed to both threads. If an assertion fails halfway, the destructors open
    // them and neither thread is left waiting, whichever step it had reached.
    Background callA([&] { a.set_value(launcher->InstallApp(id(kAppId))); }, {records, download});
    Background callB([&] { b.set_value(launcher->InstallApp(id(kOtherAppId))); }, {records, download});
    // Both have sent their first request, so both are past the test on entry.
    ASSERT_TRUE(server.WaitForRequests(2));
    records->Open();

    // The loser answers while the winner is held in its download.
    ASSERT_TRUE(download->WaitReached());
    // The winner cannot become ready yet, since its download is held at the gate. Whichever future
    // is ready first is therefore the call that lost.
    std::future<Result<void>>* loser = nullptr;
    // The wait has an end so that a launcher which lets both calls download, with both then held
    // at the gate, fails the check below and does not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loser == nullptr && std::chrono::steady_clock::now() < deadline) {
        for (auto* f : {&resultA, &resultB}) {
            if (f->wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) loser = f;
        }
    }
    ASSERT_NE(loser, nullptr);
    // A future gives its value out once, so the result is kept here and not asked for again.
    const Result<void> lost = loser->get();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().Message(), "app is updating");
    // The losing call must not clear the flag on its way out, since it belongs to the winner,
    // which is still downloading.
    EXPECT_TRUE(launcher->GetIsUpdatingApp());

    download->Open();
    auto* winner = loser == &resultA ? &resultB : &resultA;
    const Result<void> won = winner->get();
    ASSERT_TRUE(won) << won.error().Message();
    const char* winnerId = winner == &resultA ? kAppId : kOtherAppId;
    const char* loserId = winner == &resultA ? kOtherAppId : kAppId;
    EXPECT_EQ(server.RequestsFor(archivePath(winnerId, "1.0.0")).size(), 1u);
    // The loser stopped after its record fetch. No request for its archive shows that the second
    // test of the flag comes before the download and not after it.
    EXPECT_TRUE(server.RequestsFor(archivePath(loserId, "1.0.0")).empty());
    EXPECT_EQ(markerOf(appDir(winnerId)), "1.0.0");
    EXPECT_FALSE(exists(appDir(loserId)));
    EXPECT_EQ(ctx.EventsNamed("app-update-completed").size(), 1u);
}

TEST_F(LibraryTest, InstallWhileAnotherAppExtractsProceeds) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ game")});
    serveArchiveApp(kOtherAppId, "Tool", "2.0.0", {ZipEntry::File("Tool.exe", "MZ tool")});

    // The second install starts in the moment the first announces its extraction, before the
    // first archive is unpacked.
    std::optional<Result<void>> second;
    ctx.SetOnEmit([&](const RecordingContext::Event& event) {
        // The download flag is already off when this event is sent, so the nested install is let
        // through. The test on the id keeps the nested install's own extracting event from
        // starting another one: the optional is filled only once that call has returned.
        if (event.name == "app-update-extracting" && event.values[0]["id"] == kAppId && !second) {
            second = launcher->InstallApp(id(kOtherAppId));
        }
    });
    auto first = launcher->InstallApp(id(kAppId));
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(*second) << second->error().Message();

    EXPECT_EQ(markerOf(appDir()), "1.0.0");
    EXPECT_EQ(markerOf(appDir(kOtherAppId)), "2.0.0");
    std::vector<std::string> order;
    for (const auto& event : ctx.Events()) {
        if (event.name == "app-update-extracting" || event.name == "app-update-completed") {
            order.push_back(event.name + " " + event.values[0]["name"].get<std::string>());
        }
    }
    // The nested install runs from start to end inside the first one's event, so Tool completes
    // before Game does, although Game was announced first.
    EXPECT_EQ(order, (std::vector<std::string>{"app-update-extracting Game", "app-update-extracting Tool",
                                               "app-update-completed Tool", "app-update-completed Game"}));
}

TEST_F(LibraryTest, InstallOfAnInstalledAppIsRefused) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ game")});
    // An executable without a version marker is enough to count as installed. Its text differs
    // from the one in the archive, so the last check would notice if the refused install had
    // written over it.
    root.Write(std::string("apps/") + kAppId + "/Game.exe", "MZ installed");

    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(), "app installed");
    EXPECT_TRUE(Is(installed.error(), ErrAppInstalled));
    // The refusal sends no "app-update-failed": the page hears the two record announcements, and
    // the rest is in the returned error.
    EXPECT_EQ(ctx.EventNames(), (std::vector<std::string>{"launcher-app", "launcher-app"}));
    EXPECT_TRUE(server.RequestsFor(archivePath(kAppId, "1.0.0")).empty());
    EXPECT_EQ(logs(LogLevel::Warning).back(), "app is already installed");
    EXPECT_FALSE(launcher->GetIsUpdatingApp());
    EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), "MZ installed");
}

// One click asks the catalogue for the application's record once: the installed check inside an
// install or a removal works with the record that the operation fetched, and the page still
// hears of it with each step as before.
TEST_F(LibraryTest, OneClickFetchesTheAppRecordOnce) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ game")});
    const std::string recordPath = std::string("/v2/apps/public/") + kAppId;
    struct Case {
        const char* name;
        std::function<Result<void>()> click;
        std::string error;  // empty: the operation succeeds
        std::size_t announced;  // "launcher-app" events
    };
    // The cases build on one another and must run in this order. The first install leaves the
    // application that the second is refused for, the update writes over it, the removal takes it
    // away, and the last removal finds nothing.
    const std::vector<Case> cases = {
        {"install", [&] { return launcher->InstallApp(id(kAppId)); }, "", 2},
        {"install of an installed app", [&] { return launcher->InstallApp(id(kAppId)); }, "app installed", 2},
        {"update", [&] { return launcher->UpdateApp(id(kAppId)); }, "", 1},
        {"removal", [&] { return launcher->DeleteApp(id(kAppId)); }, "", 2},
        {"removal of a missing app", [&] { return launcher->DeleteApp(id(kAppId)); }, "app is not installed", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        ctx.Clear();
        auto done = c.click();
        if (c.error.empty()) {
            EXPECT_TRUE(done) << done.error().Message();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().Message(), c.error);
        }
        // The two counts are separate on purpose. An install announces the record twice but asks
        // the catalogue for it once, so the second announcement repeats the record already held.
        EXPECT_EQ(server.RequestsFor(recordPath).size(), 1u);
        EXPECT_EQ(ctx.EventsNamed("launcher-app").size(), c.announced);
    }
}

TEST_F(LibraryTest, UpdateInstallsAMissingAppAndOverwritesAnInstalledOne) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0",
                    {ZipEntry::File("Game.exe", "MZ one"), ZipEntry::File("a.txt", "one"), ZipEntry::File("b.txt", "keep")});
    auto first = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(first) << first.error().Message();
    // No installed check: one record fetch, no search.
    EXPECT_EQ(ctx.EventsNamed("launcher-app").size(), 1u);
    // A search for the installed application would have logged its own warnings, so a single line
    // shows that the update went ahead without one.
    EXPECT_EQ(logs(LogLevel::Warning), std::vector<std::string>{"updating app " + std::string(kAppId)});
    EXPECT_EQ(markerOf(appDir()), "1.0.0");

    serveArchiveApp(kAppId, "Game", "2.0.0",
                    {ZipEntry::File("Game.exe", "MZ two"), ZipEntry::File("a.txt", "two"), ZipEntry::File("c.txt", "new")});
    auto second = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), "MZ two");
    EXPECT_EQ(TempDir::Read(appDir() + "/a.txt"), "two");
    // The second archive has no b.txt, and the file stays. An update lays the new files over the
    // installed ones and does not remove what the new release no longer brings, which also keeps
    // files the user has added.
    EXPECT_EQ(TempDir::Read(appDir() + "/b.txt"), "keep");
    EXPECT_EQ(TempDir::Read(appDir() + "/c.txt"), "new");
    EXPECT_EQ(markerOf(appDir()), "2.0.0");
    EXPECT_EQ(updateEvents(ctx).back(), "app-update-completed");
}

TEST_F(LibraryTest, TheFirstReleaseAndItsFirstArchiveFileWin) {
    holdLauncherRecord();
    serveArchive("/files/one.zip", {ZipEntry::File("Game.exe", "MZ one")});
    serveArchive("/files/two.zip", {ZipEntry::File("Game.exe", "MZ two")});
    serveArchive("/files/three.zip", {ZipEntry::File("Game.exe", "MZ three")});
    const std::string oneId = "00000000-0000-4000-8000-000000000001";
    // The first two files of release 1.0.0 must be passed over: one has another type and the other
    // differs in capitals, so the type is matched exactly. Both point at three.zip, and a wrong
    // choice would show up as a request for it. The third file is taken, and the fourth and the
    // second release are left alone.
    serveApp(kAppId, "Game",
             {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true,
                          {fileJson("00000000-0000-4000-8000-000000000003", "release", url("/files/three.zip")),
                           fileJson("00000000-0000-4000-8000-000000000004", "Release-Archive", url("/files/three.zip")),
                           fileJson(oneId, "release-archive", url("/files/one.zip")),
                           fileJson("00000000-0000-4000-8000-000000000002", "release-archive", url("/files/two.zip"))}),
              releaseJson("00000000-0000-4000-8000-0000000000a2", "2.0.0", true,
                          {fileJson("00000000-0000-4000-8000-000000000005", "release-archive", url("/files/two.zip"))})});

    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(markerOf(appDir()), "1.0.0");
    EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), "MZ one");
    EXPECT_EQ(server.RequestsFor("/files/one.zip").size(), 1u);
    EXPECT_TRUE(server.RequestsFor("/files/two.zip").empty());
    EXPECT_TRUE(server.RequestsFor("/files/three.zip").empty());
    const auto debug = logs(LogLevel::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "found archive file " + oneId + ": " + url("/files/one.zip")), debug.end());
    // The check compares with the greatest release, which the install did not take.
    auto check = launcher->CheckForAppUpdates(id(kAppId));
    ASSERT_TRUE(check) << check.error().Message();
    // The install took the first release, 1.0.0, while the check looks for the greatest, 2.0.0.
    // The application is therefore offered an update directly after being installed.
    EXPECT_EQ(*check, UpdateAvailability::Available);
}

TEST_F(LibraryTest, AnArchiveReleaseWithoutArchiveFileFails) {
    holdLauncherRecord();
    const struct {
        const char* name;
        std::vector<nlohmann::json> files;
    } cases[] = {
        {"only single files", {fileJson("00000000-0000-4000-8000-000000000001", "release", url("/files/x"))}},
        {"no file batch", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        // With an empty list releaseJson leaves the "files" key out altogether, so the second case
        // covers a release that has no batch and not one whose batch is empty.
        const auto app = serveApp(kAppId, "Game", {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true, c.files)});
        auto installed = launcher->InstallApp(id(kAppId));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().Message(), "no archive file found");
        const auto failed = ctx.EventsNamed("app-update-failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].values, nlohmann::json::array({eventRecord(app), "no archive file found"}));
        // The failure comes before a download is begun: there is no progress event, and the check
        // on ".tmp" below shows that not even the folder for downloads was made.
        EXPECT_EQ(updateEvents(ctx), std::vector<std::string>{"app-update-failed"});
        EXPECT_TRUE(logs(LogLevel::Error).empty());
        EXPECT_FALSE(launcher->GetIsUpdatingApp());
        EXPECT_FALSE(exists(root.Sub(".tmp")));
    }
}

TEST_F(LibraryTest, ABadVersionTextKeepsTheInstalledVersion) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ old"), ZipEntry::File("old.txt", "old")});
    ASSERT_TRUE(launcher->UpdateApp(id(kAppId)));
    ctx.Clear();

    // The archive itself is good and the version text is what fails, so the error arises after the
    // download and the extraction have succeeded. That is the latest point at which the installed
    // files could still be spoiled.
    const auto app = serveArchiveApp(kAppId, "Game", "latest", {ZipEntry::File("Game.exe", "MZ new"), ZipEntry::File("new.txt", "new")});
    auto updated = launcher->UpdateApp(id(kAppId));
    ASSERT_FALSE(updated);
    // The returned error and the log carry the parser's explanation. The event, checked below, has
    // just the short text that names the failed step.
    EXPECT_EQ(updated.error().Message(), "failed to parse release version: " + parseError("latest"));
    EXPECT_EQ(updateEvents(ctx).back(), "app-update-failed");
    EXPECT_EQ(ctx.EventsNamed("app-update-failed").at(0).values,
              nlohmann::json::array({eventRecord(app), "failed to parse release version"}));
    EXPECT_EQ(logs(LogLevel::Error), std::vector<std::string>{"failed to parse release version: " + parseError("latest")});
    EXPECT_FALSE(launcher->GetIsUpdatingApp());
    // The new files were put together beside the application and never reached it.
    EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), "MZ old");
    EXPECT_EQ(TempDir::Read(appDir() + "/old.txt"), "old");
    EXPECT_FALSE(exists(appDir() + "/new.txt"));
    EXPECT_EQ(markerOf(appDir()), "1.0.0");
    EXPECT_FALSE(exists(downloadPath())) << "a failed install keeps no download";

    // The next good release installs over it.
    serveArchiveApp(kAppId, "Game", "1.1", {ZipEntry::File("Game.exe", "MZ fixed")});
    auto fixed = launcher->UpdateApp(id(kAppId));
    ASSERT_TRUE(fixed) << fixed.error().Message();
    // The release says "1.1", and the marker fills in the missing number. That this update
    // succeeds also shows that the failed one left nothing behind that blocks the next.
    EXPECT_EQ(markerOf(appDir()), "1.1.0");
    EXPECT_FALSE(exists(downloadPath()));
}

TEST_F(LibraryTest, VersionTextsAreRecordedAsThreeNumbers) {
    holdLauncherRecord();
    const struct {
        const char* text;
        const char* marker;
    } cases[] = {{"2.1", "2.1.0"}, {"v3", "3.0.0"}, {"1.2.3-beta.1+build.5", "1.2.3"}, {"4.5.6", "4.5.6"}};
    // The marker holds three numbers and no more: missing ones become 0, a leading v goes, and the
    // pre-release and build parts are dropped, so "1.2.3-beta.1+build.5" is recorded as 1.2.3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ctx.Clear();
        serveArchiveApp(kAppId, "Game", c.text, {ZipEntry::File("Game.exe", "MZ")});
        // UpdateApp and not InstallApp, because the application of the case before is still on the
        // disk and an install would be refused.
        auto updated = launcher->UpdateApp(id(kAppId));
        ASSERT_TRUE(updated) << updated.error().Message();
        EXPECT_EQ(markerOf(appDir()), c.marker);
        const auto debug = logs(LogLevel::Debug);
        EXPECT_NE(std::find(debug.begin(), debug.end(), std::string("parsed release version: ") + Semver::Parse(c.text)->String()),
                  debug.end());
    }
}

TEST_F(LibraryTest, TheDownloadIsCheckedAgainstItsSha256Hash) {
    holdLauncherRecord();
    // The archive is built once and its bytes are served unchanged, so the digest holds for all
    // the cases and just the hash text in the record varies.
    const std::string bytes = zipBytes({ZipEntry::File("Game.exe", "MZ game")});
    const std::string digest = sha256(bytes);
    std::string upper = digest;
    // The parameter is unsigned because toupper is defined for values of unsigned char and not for
    // negative ones.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string zeros(64, '0');
    Reply archive;
    archive.contentType = "application/zip";
    archive.body = bytes;
    server.Set("/files/game.zip", archive);

    const struct {
        const char* name;
        std::string hash;
        std::string error;    // empty: installs
        std::string warning;  // the warning that says the file was not checked
    } cases[] = {
        {"prefixed digest", "sha256:" + digest, "", ""},
        {"bare upper-case digest", upper, "", ""},
        {"mismatch", "sha256:" + zeros,
         "failed to download file: sha256 mismatch: expected " + zeros + ", got " + digest, ""},
        {"bare mismatch", zeros, "failed to download file: sha256 mismatch: expected " + zeros + ", got " + digest, ""},
        {"prefix in capitals and a line break", "SHA256:" + digest + "\n", "", ""},
        // A digest that is there but cannot be read refuses the archive: it is not installed
        // unchecked.
        {"another algorithm", "md5:d41d8cd98f00b204e9800998ecf8427e",
         "failed to download file: unsupported hash: \"md5:d41d8cd98f00b204e9800998ecf8427e\"", ""},
        {"63 digits", digest.substr(1), "failed to download file: unsupported hash: \"" + digest.substr(1) + "\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        // Without this the folder of an earlier case that installed would still be there, and the
        // check that a refused archive leaves no folder would fail for the wrong reason.
        std::filesystem::remove_all(appDir());
        nlohmann::json file = fileJson("00000000-0000-4000-8000-0000000000f1", "release-archive", url("/files/game.zip"),
                                       static_cast<std::int64_t>(bytes.size()));
        file["hash"] = c.hash;
        const auto app = serveApp(kAppId, "Game", {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true, {file})});

        auto updated = launcher->UpdateApp(id(kAppId));
        EXPECT_FALSE(launcher->GetIsUpdatingApp());
        const auto warnings = logs(LogLevel::Warning);
        EXPECT_EQ(std::find(warnings.begin(), warnings.end(), c.warning) != warnings.end(), !c.warning.empty());
        if (c.error.empty()) {
            ASSERT_TRUE(updated) << updated.error().Message();
            EXPECT_EQ(markerOf(appDir()), "1.0.0");
            continue;
        }
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().Message(), c.error);
        EXPECT_EQ(updateEvents(ctx).back(), "app-update-failed");
        // The digest is compared before extraction is announced, so bytes that do not match are
        // not unpacked, not even into a folder beside the application.
        EXPECT_TRUE(ctx.EventsNamed("app-update-extracting").empty()) << "nothing is extracted";
        EXPECT_EQ(ctx.EventsNamed("app-update-failed").at(0).values.dump(),
                  nlohmann::json::array({eventRecord(app), "failed to download file"}).dump());
        EXPECT_FALSE(exists(appDir()));
    }
}

TEST_F(LibraryTest, FailedDownloadsAndBadArchivesLeaveTheLauncherUsable) {
    holdLauncherRecord();
    server.Set("/files/missing.zip", Reply::Text("gone", 404));
    server.Set("/files/not-a-zip.zip", Reply::Text("this is not a zip archive"));
    const struct {
        const char* name;
        std::string url;
        // The start of the message is compared, because what follows comes from the network or
        // archive code and its wording is not fixed here.
        std::string errorStart;
        const char* failure;
    } cases[] = {
        {"404", url("/files/missing.zip"),
         "failed to download file: failed to download file " + url("/files/missing.zip") + " to " + downloadPath() +
             ": bad status: 404 Not Found\n",
         "failed to download file"},
        {"no address", "", "failed to download file: failed to send a HTTP GET request: ", "failed to download file"},
        {"not a zip", url("/files/not-a-zip.zip"), "failed to extract archive: failed to open archive: ", "failed to extract archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        const auto app = serveApp(kAppId, "Game",
                                  {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true,
                                               {fileJson("00000000-0000-4000-8000-0000000000f1", "release-archive", c.url)})});
        auto installed = launcher->InstallApp(id(kAppId));
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().Message().starts_with(c.errorStart)) << installed.error().Message();
        EXPECT_EQ(ctx.EventsNamed("app-update-failed").at(0).values,
                  nlohmann::json::array({eventRecord(app), c.failure}));
        EXPECT_EQ(updateEvents(ctx).back(), "app-update-failed");
        EXPECT_FALSE(launcher->GetIsUpdatingApp());
        // The marker is written after the extraction, so a failure at either step must leave none.
        // A marker without files would make the update check report a version that is not there.
        EXPECT_FALSE(exists(appDir() + "/.version"));
    }

    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ game")});
    // This is InstallApp again, not UpdateApp: it succeeds only if the failed attempts left the
    // flag off and no application folder that it would refuse.
    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(markerOf(appDir()), "1.0.0");
}

// A download that goes past its bounds (a body larger than the catalogue's size, a body that
// stops) ends the install with the flag off, and a redirect whose body never ends is followed
// without reading it: the next install works.
TEST_F(LibraryTest, DownloadsEndWithinTheirBoundsAndTheNextInstallWorks) {
    // The old launcher is destroyed before the new one is made, so that two of them do not work in
    // the same folder at once. The stall limit is an option given at construction, which is why a
    // new one is needed.
    launcher.reset();
    LauncherOptions shortStall = options(kLauncherId);
    shortStall.downloadStallTimeout = std::chrono::seconds(1);
    launcher = std::make_unique<Launcher>(system, shortStall);
    launcher->OnStartup(ctx);
    holdLauncherRecord();

    // This is 2 to the power of 50 bytes, far more than could be sent during a test. Code that
    // reads such a body to its end does not come back.
    constexpr std::uint64_t kEndless = 1ull << 50;
    Reply endless = Reply::Large(kEndless);
    // A chunked reply states no length in its headers, so the launcher cannot refuse it beforehand
    // and has to count the bytes as they arrive. With 1024 in the catalogue it must stop soon
    // after the first kilobyte.
    endless.chunked = true;
    server.Set("/files/endless.zip", endless);
    auto never = std::make_shared<Gate>();
    Reply stalled = Reply::Large(100000);
    // Ten bytes arrive and then nothing more, since the gate is not opened. The connection itself
    // stays open, so only the limit of one second without data can end this download.
    stalled.holdAfter = 10;
    stalled.holdGate = never;
    server.Set("/files/stalled.zip", stalled);
    const auto writeFailure = [&](const std::string& path, const std::string& reason) {
        return "failed to download file: failed to write a file downloaded " + url(path) + " to " + downloadPath() +
               ": " + reason + "\n";
    };
    const struct {
        const char* name;
        std::string path;
        std::int64_t size;  // the catalogue's
        std::string error;
    } cases[] = {
        {"endless body", "/files/endless.zip", 1024,
         writeFailure("/files/endless.zip", "response body exceeds the expected size of 1024 bytes")},
        {"stalled body", "/files/stalled.zip", 100000,
         writeFailure("/files/stalled.zip", "no data received for 1 s")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        const auto app = serveApp(kAppId, "Game",
                                  {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true,
                                               {fileJson("00000000-0000-4000-8000-0000000000f1", "release-archive",
                                                         url(c.path), c.size)})});
        auto installed = launcher->InstallApp(id(kAppId));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().Message(), c.error);
        EXPECT_EQ(ctx.EventsNamed("app-update-failed").at(0).values,
                  nlohmann::json::array({eventRecord(app), "failed to download file"}));
        EXPECT_FALSE(launcher->GetIsUpdatingApp());
        EXPECT_FALSE(exists(appDir() + "/.version"));
    }

    // The archive sits behind a redirect whose body never ends.
    const std::int64_t size = serveArchive("/files/game.zip", {ZipEntry::File("Game.exe", "MZ game")});
    Reply moved = Reply::Redirect(url("/files/game.zip"), 302);
    // The body of the redirect is as endless as the one above. The install can succeed only if the
    // launcher goes on to the new address without reading that body first.
    moved.generatedSize = kEndless;
    moved.chunked = true;
    server.Set("/files/moved.zip", moved);
    serveApp(kAppId, "Game",
             {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true,
                          {fileJson("00000000-0000-4000-8000-0000000000f1", "release-archive", url("/files/moved.zip"),
                                    size)})});
    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(markerOf(appDir()), "1.0.0");
    EXPECT_FALSE(launcher->GetIsUpdatingApp());
}

// The extraction follows the download through a break: a body that resumes carries on where
// the file ended, one that starts over drops what was streamed and is followed from its start.
// Either way every entry is taken as it was streamed, and the application equals the archive.
TEST_F(LibraryTest, ADownloadThatBreaksOffAndResumesOrStartsOverInstallsWhole) {
    const std::vector<ZipEntry> entries = {
        ZipEntry::File("Game.exe", "MZ" + std::string(200000, 'g')),
        ZipEntry::File("data/level1.txt", std::string(150000, '1')),
        ZipEntry::File("data/level2.txt", "level two"),
    };
    // Both replies use these same bytes. That matters for the resumed download, whose second half
    // must fit the first exactly for the archive to open.
    const std::string body = zipBytes(entries);
    const std::string path = archivePath(kAppId, "1.0.0");
    serveApp(kAppId, "Game",
             {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true,
                          {fileJson("00000000-0000-4000-8000-0000000000f1", "release-archive", url(path),
                                    static_cast<std::int64_t>(body.size()))})});
    for (const bool resumes : {true, false}) {
        SCOPED_TRACE(resumes ? "resumes" : "starts over");
        ctx.Clear();
        // The second round finds the application of the first one in place, and InstallApp would
        // refuse it, so it is removed. In the first round there is nothing to remove.
        if (exists(appDir())) {
            ASSERT_TRUE(launcher->DeleteApp(id(kAppId)));
        }
        Reply cut;
        cut.contentType = "application/zip";
        // The tag names the version of the content and is the same on both replies. In HTTP it
        // lets a client tell that the rest it asks for belongs to the part it already has.
        cut.headers.emplace_back("ETag", "\"v1\"");
        cut.body = body;
        cut.closeAfter = body.size() / 2;  // mid-way through the second entry
        Reply rest = cut;
        rest.closeAfter.reset();
        // When ranges are ignored the server sends the whole body again from its first byte.
        // Appending that to the half already on the disk would give a broken archive, so the
        // launcher has to start the file over.
        rest.ignoreRanges = !resumes;
        if (resumes) rest.status = 206;
        // The first request gets the reply that breaks off and the second gets the one that runs
        // to the end, so a third request would mean that the repair itself had failed.
        server.SetSequence(path, {cut, rest});

        auto installed = launcher->InstallApp(id(kAppId));
        ASSERT_TRUE(installed) << installed.error().Message();
        EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), entries[0].data);
        EXPECT_EQ(TempDir::Read(appDir() + "/data/level1.txt"), entries[1].data);
        EXPECT_EQ(TempDir::Read(appDir() + "/data/level2.txt"), entries[2].data);
        EXPECT_EQ(markerOf(appDir()), "1.0.0");
        const auto debug = logs(LogLevel::Debug);
        EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                               [](const std::string& line) {
                                   return std::regex_match(line,
                                                           std::regex("[0-3] of 3 entries taken as they were streamed"));
                               }),
                  debug.end());
        const auto requests = server.RequestsFor(path);
        ASSERT_EQ(requests.size(), 2u);
        // The launcher asks for the rest in both rounds; the server's answer decides whether it
        // gets it. For a body of 1000 bytes the first reply stops after 500, and the second
        // request must say "bytes=500-".
        EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(body.size() / 2) + "-");
        EXPECT_FALSE(exists(downloadPath() + ".stream"));
        // The replies were set per round but the list of requests goes on growing, so it is
        // emptied here for the next round to count two again.
        server.ClearRequests();
    }
}

TEST_F(LibraryTest, AppFolderWithoutExecutableIsNeitherInstalledNorInstallable) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ game")});

    // No folder: not installed, with the does-not-exist error.
    auto missing = launcher->IsAppInstalled(id(kAppId));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "file does not exist");
    // The code matters more than the text: InstallApp must tell "there is no such application",
    // which lets it go on, from a folder it cannot judge.
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_EQ(logs(LogLevel::Warning).back(), "app is not installed");

    // A folder of data: the question has no answer, and installs refuse.
    root.Write(std::string("apps/") + kAppId + "/readme.txt", "just data");
    auto data = launcher->IsAppInstalled(id(kAppId));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().Message(), "failed to get app executable: failed to find app executable");
    // A folder without a program is not reported as missing. If it were, an install would take it
    // for free and write into a folder that holds someone's data.
    EXPECT_FALSE(IsNotExist(data.error()));
    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(),
              "failed to check if app is installed: failed to get app executable: failed to find app executable");
    EXPECT_TRUE(server.RequestsFor(archivePath(kAppId, "1.0.0")).empty());
    EXPECT_FALSE(launcher->GetIsUpdatingApp());

    // A record the catalogue does not have: installed is a fact of the disk, and the disk has
    // no folder for it.
    server.Set(std::string("/v2/apps/public/") + kOtherAppId, Reply::Text("missing", 404));
    auto unknown = launcher->IsAppInstalled(id(kOtherAppId));
    ASSERT_FALSE(unknown);
    // The catalogue's 404 does not surface here. The answer is the same as for a known application
    // without a folder, so an application withdrawn from the catalogue can still be asked about.
    EXPECT_EQ(unknown.error().Message(), "file does not exist");
    EXPECT_TRUE(IsNotExist(unknown.error()));
}

// The application starts as the user would start it: shown (on Windows no hidden window and no
// CREATE_NO_WINDOW), its streams on the null device, in its own folder. The program found reads
// its start back.
TEST_F(LibraryTest, LaunchStartsTheAppShownWithQuietStreams) {
    holdLauncherRecord();
    serveApp(kAppId, "Game", {});
    // The program lies one folder below the application's own, so the search has to go down to
    // find it. The working folder checked later must then be "bin" and not the application's
    // folder.
    std::filesystem::create_directories(appDir() + "/bin");
    std::filesystem::copy_file(testing::StartProbeProgram(), appDir() + "/bin/Game.exe");
    testing::StartProbeRecord record(root.Sub("record"));
    // Other tests here put plain text in place of a program, which no system could run. This one
    // needs a real process, because the streams and the folder can only be seen from inside it.
    system.StartForReal(true);

    auto launched = launcher->LaunchApp(id(kAppId));
    ASSERT_TRUE(launched) << launched.error().Message();
    const auto started = system.StartedProcesses();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(started[0].options.hidden);
    EXPECT_TRUE(started[0].options.nullStreams);
    // LaunchApp returns once the process is started, not when it has done anything, so its report
    // has to be waited for.
    const auto got = record.Wait();
    ASSERT_FALSE(got.empty()) << "the application did not start";
    EXPECT_EQ(got.at("args"), "0");
    EXPECT_EQ(got.at("stdin"), "null");
    EXPECT_EQ(got.at("stdout"), "null");
    EXPECT_EQ(got.at("stderr"), "null");
    // The folders are compared as places on the disk and not as text, since a temporary folder may
    // be reached through a link and the process then reports another spelling of it.
    EXPECT_TRUE(std::filesystem::equivalent(got.at("cwd"), appDir() + "/bin")) << got.at("cwd");
#ifdef _WIN32
    EXPECT_EQ(got.at("showwindow"), "no");
    EXPECT_EQ(got.at("stdhandles"), "yes");
#else
    // A process in a session of its own does not get the hang-up signal when the terminal of the
    // launcher closes, so the application can go on without the launcher.
    EXPECT_EQ(got.at("session"), "own");
#endif
}

TEST_F(LibraryTest, CheckForAppUpdatesComparesTheMarkerWithTheGreatestRelease) {
    holdLauncherRecord();
    const struct {
        const char* name;
        std::optional<std::string> installed;  // absent: no application folder
        std::vector<std::string> releases;
        std::optional<UpdateAvailability> answer;  // absent: the check fails with `error`
        std::string error;
    } cases[] = {
        {"newer in the middle", "1.0.0", {"1.0.0", "2.0.0", "1.5.0"}, UpdateAvailability::Available, ""},
        {"pre-release ranks lower", "2.0.0", {"2.0.0", "2.0.0-rc.1"}, UpdateAvailability::UpToDate, ""},
        {"marker drops the pre-release", "1.2.3-beta.1", {"1.2.3"}, UpdateAvailability::UpToDate, ""},
        {"installed is newer", "3.0.0", {"v2"}, UpdateAvailability::UpToDate, ""},
        {"no folder", std::nullopt, {"0.0.1"}, UpdateAvailability::Available, ""},
        {"no folder, zero release", std::nullopt, {"0.0.0"}, UpdateAvailability::UpToDate, ""},
        {"bad later text", "1.0.0", {"1.0.0", "latest"}, std::nullopt, "failed to parse semver: " + parseError("latest")},
        {"bad first text", "1.0.0", {"latest", "1.0.0"}, std::nullopt, parseError("latest")},
        {"no releases", "1.0.0", {}, std::nullopt, "failed to find latest version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(appDir());
        if (c.installed) {
            std::filesystem::create_directories(appDir());
            // The marker keeps three numbers, so "1.2.3-beta.1" is written as 1.2.3. The check
            // then finds release 1.2.3 equal and answers UpToDate, although by the rules of
            // semantic versions the full release is the newer one.
            ASSERT_TRUE(marker::WriteVersion(appDir(), *Semver::Parse(*c.installed)));
        }
        std::vector<nlohmann::json> releases;
        // The releases have no files, and the folder above has a marker but no program: the check
        // needs neither and works from the version texts alone.
        for (const auto& text : c.releases) releases.push_back(releaseJson("00000000-0000-4000-8000-0000000000a1", text, true, {}));
        serveApp(kAppId, "Game", releases);
        // A failing check must leave whatever the field held.
        const UpdateAvailability before = c.answer ? UpdateAvailability::Unknown : UpdateAvailability::Available;
        // None of the cases expects Unknown as its answer, so starting from it shows that the
        // check wrote the field. The failing cases start from Available, which must still be there
        // afterwards.
        launcher->SetUpdateAvailability(before);
        const std::string installedText = markerOf(appDir());
        ctx.Clear();

        auto checked = launcher->CheckForAppUpdates(id(kAppId));
        if (c.answer) {
            ASSERT_TRUE(checked) << checked.error().Message();
            EXPECT_EQ(*checked, *c.answer);
            EXPECT_EQ(launcher->GetUpdateAvailability(), *c.answer);
            const auto events = ctx.EventsNamed("app-update-available");
            ASSERT_EQ(events.size(), 1u);
            // The two cases without a folder show how a missing marker counts. Release 0.0.1 is an
            // update and release 0.0.0 is not, so an absent application is treated as version
            // 0.0.0.
            EXPECT_EQ(events[0].values, nlohmann::json::array({kAppId, static_cast<int>(*c.answer)}));
            EXPECT_EQ(*launcher->GetLastEvent(), "app-update-available");
            EXPECT_EQ(logs(LogLevel::Info).at(0), "current app version: " + installedText);
        } else {
            ASSERT_FALSE(checked);
            // The message depends on where the unreadable text stands. As the first release it
            // gives the bare parser error; after a readable one the error is wrapped with "failed
            // to parse semver: ". One bad text fails the check in either place, and the readable
            // releases do not make up for it.
            EXPECT_EQ(checked.error().Message(), c.error);
            EXPECT_EQ(launcher->GetUpdateAvailability(), before);
            EXPECT_TRUE(ctx.EventsNamed("app-update-available").empty());
            EXPECT_EQ(logs(LogLevel::Error).size(), 1u);
        }
    }
}

TEST_F(LibraryTest, DeleteRemovesTheAppFolderWithoutEvents) {
    holdLauncherRecord();
    serveArchiveApp(kAppId, "Game", "1.0.0", {ZipEntry::File("Game.exe", "MZ game"), ZipEntry::File("data/a.txt", "a")});
    ASSERT_TRUE(launcher->InstallApp(id(kAppId)));
    ctx.Clear();

    auto deleted = launcher->DeleteApp(id(kAppId));
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_FALSE(exists(appDir()));
    // Just the application's own folder goes. Its parent holds the other applications and has to
    // stay.
    EXPECT_TRUE(exists(root.Sub("apps")));
    EXPECT_TRUE(updateEvents(ctx).empty());
    EXPECT_EQ(logs(LogLevel::Warning).at(0), "deleting app " + std::string(kAppId));

    // Gone now: a second delete finds nothing to remove.
    ctx.Clear();
    auto again = launcher->DeleteApp(id(kAppId));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "app is not installed");
    EXPECT_TRUE(updateEvents(ctx).empty());
    EXPECT_EQ(logs(LogLevel::Warning).back(), "app is not installed");
}

TEST_F(LibraryTest, DeleteThatPartlyFailsRemovesWhatItCanAndLeavesTheFlagAlone) {
    holdLauncherRecord();
    const auto app = serveApp(kAppId, "Game", {});
    root.Write(std::string("apps/") + kAppId + "/Game.exe", "MZ game");
    root.Write(std::string("apps/") + kAppId + "/zz.txt", "z");
    const std::string locked = appDir() + "/locked";
    root.Write(std::string("apps/") + kAppId + "/locked/data", "stays");
    // The block keeps this one file from being removed for as long as the object lives, so it must
    // stay in scope until the last check below has read the file.
    testing::RemovalBlock block(locked + "/data");
    // An install of another application is downloading meanwhile.
    ASSERT_TRUE(launcher->TrySetIsUpdatingApp());

    Result<void> deleted;
    // The deletion runs as an ordinary user because a superuser is not held back by file
    // permissions and would remove the blocked file too. The result is assigned through the
    // captured reference.
    testing::RunAsOrdinaryUser([&] { deleted = launcher->DeleteApp(id(kAppId)); });
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Message(), "failed to remove app directory: unlinkat " + locked + "/data: permission denied");
    // Both files next to the locked folder are gone, so the removal goes on after an entry it
    // cannot remove and reports the failure at its end.
    EXPECT_FALSE(exists(appDir() + "/Game.exe"));
    EXPECT_FALSE(exists(appDir() + "/zz.txt"));
    EXPECT_EQ(TempDir::Read(locked + "/data"), "stays");
    const auto completed = ctx.EventsNamed("app-update-completed");
    ASSERT_EQ(completed.size(), 1u);
    // A deletion that fails sends "app-update-completed" with the short error text as a second
    // value. The second value is what sets it apart from the end of an install, which sends the
    // record alone.
    EXPECT_EQ(completed[0].values, nlohmann::json::array({eventRecord(app), "failed to remove app directory"}));
    // The flag belongs to the download that claimed it above. If the deletion cleared it, a
    // further install could start while that download was still running.
    EXPECT_TRUE(launcher->GetIsUpdatingApp());
}

TEST_F(LibraryTest, FileReleaseMovesEachFileToItsOriginalPath) {
    holdLauncherRecord();
    server.Set("/files/game.exe", Reply::Text("MZ game"));
    server.Set("/files/level.dat", Reply::Text("level data"));
    const std::string goodHash = sha256("level data");
    nlohmann::json level = fileJson("00000000-0000-4000-8000-000000000002", "release", url("/files/level.dat"), 10);
    level["originalPath"] = "data/level.dat";
    level["hash"] = "sha256:" + goodHash;
    nlohmann::json game = fileJson("00000000-0000-4000-8000-000000000001", "release", url("/files/game.exe"), 7);
    game["originalPath"] = "Game.exe";
    // The third file has another type and no original path. Had it been taken, the install would
    // have failed for the missing path, and game.exe would have been asked for a second time.
    const auto app = serveApp(kAppId, "Game",
                              {releaseJson("00000000-0000-4000-8000-0000000000a1", "3.1", false,
                                           {game, level,
                                            fileJson("00000000-0000-4000-8000-000000000006", "launcher", url("/files/game.exe"))})});

    auto installed = launcher->InstallApp(id(kAppId));
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), "MZ game");
    EXPECT_EQ(TempDir::Read(appDir() + "/data/level.dat"), "level data");
    EXPECT_EQ(markerOf(appDir()), "3.1.0");
    EXPECT_FALSE(exists(downloadPath()));
    EXPECT_FALSE(launcher->GetIsUpdatingApp());
    EXPECT_EQ(server.RequestsFor("/files/game.exe").size(), 1u);
    EXPECT_TRUE(logs(LogLevel::Error).empty());
    // The page hears the run like an archive install: progress for the application, then the end.
    const auto progress = ctx.EventsNamed("app-update-progress");
    ASSERT_FALSE(progress.empty());
    // Progress is counted over the whole release and not per file: "MZ game" has 7 bytes and
    // "level data" has 10, so the last event says 17 of 17.
    EXPECT_EQ(progress.back().values, nlohmann::json::array({eventRecord(app), 17u, 17u}));
    EXPECT_EQ(updateEvents(ctx).back(), "app-update-completed");
}

TEST_F(LibraryTest, AFileReleaseWithABadFileInstallsNothing) {
    holdLauncherRecord();
    server.Set("/files/game.exe", Reply::Text("MZ game"));
    server.Set("/files/tampered", Reply::Text("MZ evil"));
    nlohmann::json game = fileJson("00000000-0000-4000-8000-000000000001", "release", url("/files/game.exe"), 7);
    game["originalPath"] = "Game.exe";
    nlohmann::json tampered = fileJson("00000000-0000-4000-8000-000000000003", "release", url("/files/tampered"), 7);
    tampered["originalPath"] = "bin/tool.exe";
    // A digest of the right length and digits, so it is read without complaint and fails at the
    // comparison. The size in the record is right as well, which leaves the digest as the one
    // thing that can refuse the file.
    tampered["hash"] = std::string(64, 'a');
    nlohmann::json escaping = fileJson("00000000-0000-4000-8000-000000000004", "release", url("/files/game.exe"), 7);
    // The path is joined to the download folder, .tmp/<app id>, and two steps up from there is the
    // test's root. A file that got out would therefore lie at outside.exe in the root, where the
    // last check of the loop looks.
    escaping["originalPath"] = "../../outside.exe";
    nlohmann::json pathless = fileJson("00000000-0000-4000-8000-000000000005", "release", url("/files/game.exe"), 7);
    const std::string tamperedDigest = sha256("MZ evil");
    const struct {
        const char* name;
        nlohmann::json bad;
        std::string error;
    } cases[] = {
        {"digest mismatch", tampered,
         "failed to download file: sha256 mismatch: expected " + std::string(64, 'a') + ", got " + tamperedDigest},
        {"path leaving the folder", escaping,
         "failed to download file: illegal file path: " + path::Join({downloadPath(), "../../outside.exe"})},
        {"no original path", pathless, "failed to download file: file 00000000-0000-4000-8000-000000000005 has no original path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.Clear();
        // The good file comes first in each release. An install that put files in place one by one
        // would have left Game.exe behind by the time the bad one fails.
        const auto app = serveApp(kAppId, "Game", {releaseJson("00000000-0000-4000-8000-0000000000a1", "3.1", false, {game, c.bad})});
        auto installed = launcher->InstallApp(id(kAppId));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().Message(), c.error);
        EXPECT_EQ(logs(LogLevel::Error), std::vector<std::string>{c.error});
        EXPECT_EQ(ctx.EventsNamed("app-update-failed").at(0).values,
                  nlohmann::json::array({eventRecord(app), "failed to download file"}));
        EXPECT_FALSE(launcher->GetIsUpdatingApp());
        EXPECT_FALSE(exists(appDir())) << "nothing reaches the application's folder";
        EXPECT_FALSE(exists(root.Sub("outside.exe")));
    }
}

// What an update's swap cut short by a kill leaves: the next version half put together, the
// installed one set aside, and no live folder.
void leaveInterruptedSwap(TempDir& root) {
    // The whole "apps" folder is cleared, so that a second call does not find the folders that an
    // earlier recovery has put back.
    std::filesystem::remove_all(root.Sub("apps"));
    root.Write(std::string("apps/") + kAppId + ".staging/Game.exe", "MZ half of the next version");
    const std::string aside = root.Sub("apps/") + kAppId + ".old.1";
    root.Write(std::string("apps/") + kAppId + ".old.1/Game.exe", "MZ installed version");
    // A failed ASSERT leaves this helper and not the test that called it. The marker matters for
    // the update check: without it the restored folder would not count as 1.0.0.
    ASSERT_TRUE(marker::WriteVersion(aside, *Semver::Parse("1.0.0")));
}

std::uint16_t freeLoopbackPort() {
    auto listener = platform::Listener::Listen(0);
    EXPECT_TRUE(listener.has_value());
    // The number is read before the listener is closed. Tests need it in advance to dial the port
    // themselves, which giving the launcher port 0 would not allow.
    const std::uint16_t port = (*listener)->Port();
    (void)(*listener)->Close();
    return port;
}

// Every operation on an application meets its folders recovered: the recovery that the
// start-up runs on a thread of its own ends first, and an operation that comes before the
// start-up (a page call while OnStartup has not run yet) starts it and waits for it.
TEST_F(LibraryTest, OperationsOnAnAppWaitForTheRecoveryOfItsFolders) {
    serveApp(kAppId, "Game", {releaseJson("00000000-0000-4000-8000-0000000000a1", "1.0.0", true, {})});
    const struct {
        const char* name;
        std::function<void(Launcher&)> run;
    } cases[] = {
        {"launch",
         [&](Launcher& l) {
             auto launched = l.LaunchApp(id(kAppId));
             ASSERT_TRUE(launched) << launched.error().Message();
             ASSERT_FALSE(system.StartedProcesses().empty());
             EXPECT_EQ(system.StartedProcesses().back().program, appDir() + "/Game.exe");
         }},
        {"installed check",
         [&](Launcher& l) {
             auto installed = l.IsAppInstalled(id(kAppId));
             ASSERT_TRUE(installed) << installed.error().Message();
             EXPECT_TRUE(*installed);
         }},
        {"update check",
         [&](Launcher& l) {
             auto answer = l.CheckForAppUpdates(id(kAppId));
             ASSERT_TRUE(answer) << answer.error().Message();
             // Release 1.0.0 equals the marker of the folder set aside, so UpToDate is possible
             // only after the recovery. Had the check run before it, the missing folder would have
             // counted as 0.0.0 and the answer would be Available.
             EXPECT_EQ(*answer, UpdateAvailability::UpToDate);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        leaveInterruptedSwap(root);
        // This launcher is not started, so there is no recovery from a start-up to rely on: the
        // operation that comes first has to set it going and wait for it.
        Launcher fresh(system, options(kLauncherId));
        c.run(fresh);
        // The text tells the two candidates apart. The recovery must bring back the complete
        // version that was set aside and drop the staging folder, whose files may be half written.
        EXPECT_EQ(TempDir::Read(appDir() + "/Game.exe"), "MZ installed version");
        EXPECT_FALSE(exists(appDir() + ".staging"));
    }
}

// A deep link on the command line is acted on once both loopback listeners are up, so that a
// later start meanwhile finds this launcher; its launch meets the recovered folder.
TEST_F(LibraryTest, AStartUpDeepLinkIsHandledWithBothListenersUp) {
    leaveInterruptedSwap(root);
    auto hold = std::make_shared<Gate>();
    serveApp(kAppId, "Game", {}, hold);
    LauncherOptions o = options(kLauncherId);
    // Real numbers are needed here, because the test connects to both ports from outside while the
    // start-up is still running.
    o.instancePort = freeLoopbackPort();
    o.gameClientPort = freeLoopbackPort();
    o.args = {std::string("launcher://open?appId=") + kAppId};
    Launcher linked(system, o);
    RecordingContext linkedCtx;
    // OnStartup handles the link before it returns, and the link's record fetch is held at the
    // gate, so the call needs a thread of its own. The launcher and its context are declared
    // earlier and outlive that thread.
    Background start([&] { linked.OnStartup(linkedCtx); }, {hold});
    // The link is being handled: its application's record is asked for.
    ASSERT_TRUE(hold->WaitReached());
    // The start-up stands at the record fetch during both connections. If either listener were
    // opened after the link was handled, its port would refuse the connection here.
    for (const int port : {o.instancePort, o.gameClientPort}) {
        auto conn = platform::Connection::Dial(static_cast<std::uint16_t>(port), std::chrono::seconds(1));
        EXPECT_TRUE(conn.has_value()) << "port " << port << ": " << conn.error().Message();
    }
    hold->Open();
    start.Join();
    ASSERT_FALSE(system.StartedProcesses().empty());
    EXPECT_EQ(system.StartedProcesses().back().program, appDir() + "/Game.exe");
    linked.StopChannels();
}

}  // namespace
}  // namespace launcher::app::library_test
