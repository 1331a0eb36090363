// The launcher's own update against a real loopback HTTPS server and a real launcher folder:
// the check of its marker against the catalogue's releases, the clean-up when current, every
// refusal, and the hand-over to the updater with its command line, marker and exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <optional>

#include "app/launcher.h"
#include "support/constants.h"
#include "support/digest.h"
#include "support/program_image.h"
#include "handover/record.h"
#include "platform/file.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"
#include "fixtures/test_ca.h"
#include "support/test_server.h"
#include "support/test_system.h"
#include "marker/marker.h"
#include "platform/socket.h"

namespace launcher::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingContext;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;
using testing::TestSystem;
using nlohmann::json;

using testing::kLauncherId;
using testing::kLauncherPath;
// Doubles as the download's file name: when a release file has no originalPath, the launcher saves
// it as .tmp/ followed by this id, which the clean-up and 404 tests rely on.
constexpr const char* kFileId = "0f0e0d0c-0b0a-4909-8807-060504030201";
// The embeddedFile callback hands this out as a string_view, so the bytes must have static
// lifetime. The hand-over test compares the updater.exe written to disk with them.
constexpr const char* kUpdaterBytes = "#!/bin/sh\n# the embedded updater\n";
// A program for the platform the tests run on, as the launcher checks the download's header.
const std::string kNewLauncher = testing::ElfImage(testing::kElfThisMachine, 2, 1, 3, 100000);

// Builds one catalogue release. A null `files` leaves the "files" key out altogether, while an
// empty array gives a key with an empty entity list; the refusal test needs both shapes. The id
// and creation time are the same for each release, so nothing but the version or the list position
// can tell two of them apart.
json release(const std::string& version, json files = nullptr) {
    json r = {{"id", "aaaaaaaa-0000-4000-8000-000000000001"}, {"createdAt", "2026-01-01T00:00:00Z"},
              {"version", version}, {"archive", false}};
    if (!files.is_null()) r["files"] = {{"entities", files}};
    return r;
}

// Builds one release file. The platform is Win64 even though the tests run ELF images, because
// that is the platform the launcher looks for in the catalogue. The default size equals the last
// argument that kNewLauncher is built with, so a plain launcherFile(fileUrl()) downloads to the
// end. Passing std::nullopt leaves the size key out, which the launcher must refuse.
json launcherFile(const std::string& url, std::optional<std::int64_t> size = 100000) {
    json f = {{"id", kFileId}, {"createdAt", "2026-01-01T00:00:00Z"}, {"type", "launcher"}, {"url", url},
              {"platform", "Win64"}};
    if (size) f["size"] = *size;
    return f;
}

// Wraps the releases in the reply body the catalogue gives for the launcher itself. As in
// release(), null means no "releases" key and an empty array means an empty list; the check
// answers both with "failed to find latest version".
std::string record(const json& releases) {
    json launcher = {{"id", kLauncherId}, {"createdAt", "2026-01-01T00:00:00Z"}, {"name", "L"}, {"description", ""}};
    if (!releases.is_null()) launcher["releases"] = {{"entities", releases}};
    return json{{"data", launcher}}.dump();
}

// Each test gets its own folder, server and recorded system. The launcher believes its executable
// is dir/launcher, so the marker, updater.exe, the .tmp downloads and the hand-over record land
// directly in `dir`. The executable itself is written only by the tests that need one in place.
class SelfUpdateTest : public ::testing::Test {
protected:
    // Options that point the launcher at the loopback server and make it trust the test
    // authority's certificate. `logging` is text, not a bool: with "true" the launcher adds a
    // third argument "true" to the updater's command line, with "false" it adds none.
    LauncherOptions options(std::string logging = "true") const {
        LauncherOptions o;
        o.catalogue = catalogue::ClientOptions{server.Url() + "/v2", kLauncherId, TestCa::Shared().CaFile()};
        o.instancePort = 0;
        o.gameClientPort = 0;
        // Any other name fails with NotExist, so a launcher that asks for the updater under a
        // different path fails its update instead of getting the right bytes by accident.
        o.embeddedFile = [](const std::string& name) -> Result<std::string_view> {
            if (name != "updater/bin/updater.exe") return Fail("no such embedded file: " + name, ErrorCode::NotExist);
            return std::string_view(kUpdaterBytes);
        };
        o.logging = std::move(logging);
        return o;
    }
    // The version must parse, since the result is dereferenced unchecked. A failed ASSERT in a
    // helper returns from the helper only: the calling test is marked as failed but runs on.
    void mark(const char* version) { ASSERT_TRUE(marker::WriteVersion(dir.Path(), *Semver::Parse(version))); }
    // The path must match the "/files/launcher-2" that the tests register with server.Set; change
    // both together.
    std::string fileUrl() const { return server.Url() + "/files/launcher-2"; }

    TempDir dir;
    TestServer server;
    // Must stay declared after `dir`: members are built in declaration order and this initialiser
    // reads the folder's path.
    TestSystem system{dir.Sub("launcher")};
    // For tests that start a single launcher. Tests that loop over cases make a context per case,
    // so that events and logs of one case cannot satisfy the checks of another.
    RecordingContext ctx;
};

// The rows fix the ordering rules. Marker 1.9.3 against 1.2.0, 1.10.0 and 1.9.3 gives 1, because
// 10 is greater than 9 as a number though not as text. Marker 2.0.0 against 2.0.0-beta.1 gives 0,
// because a pre-release ranks below its release. "v1.2.3+build.7" equals 1.2.3 and "1.4" equals
// 1.4.0, so both give 0. With no marker, any release counts as an update.
TEST_F(SelfUpdateTest, CheckComparesTheMarkerWithTheGreatestRelease) {
    struct Case {
        const char* marker;  // nullptr: no marker
        // The position of an unreadable version matters: an empty version at the head of the list
        // gives the bare parse error, while one further on gives the same text behind "failed to
        // parse semver: ".
        json releases;
        // 1 means a greater release exists and 0 that there is none. The -1 in the failing rows is
        // a filler that no check reads.
        int availability;   // when no error
        std::string error;  // "" when the check succeeds
    } cases[] = {
        {nullptr, json::array({release("1.0.0")}), 1, ""},
        {"1.9.3", json::array({release("1.2.0"), release("1.10.0"), release("1.9.3")}), 1, ""},
        {"2.0.0", json::array({release("2.0.0-beta.1")}), 0, ""},
        {"1.2.3", json::array({release("v1.2.3+build.7")}), 0, ""},
        {"1.4.0", json::array({release("1.4")}), 0, ""},
        {"3.0.0", json::array({release("1.0.0"), release("2.9.9")}), 0, ""},
        {"1.0.0", json::array({release(""), release("2.0.0")}), -1, "invalid semantic version \"\": empty text"},
        {"1.0.0", json::array({release("2.0.0"), release("")}), -1,
         "failed to parse semver: invalid semantic version \"\": empty text"},
        {"1.0.0", json::array(), -1, "failed to find latest version"},
        {"1.0.0", nullptr, -1, "failed to find latest version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.releases.dump());
        // The folder is shared by the cases, so the marker of the previous one has to go;
        // otherwise a row without a marker would pass or fail by its place in the table. Removing
        // a file that is not there is no error.
        std::filesystem::remove(dir.Sub(".version"));
        if (c.marker) mark(c.marker);
        server.Set(kLauncherPath, Reply::Json(record(c.releases)));
        RecordingContext context;
        // A new launcher per case is needed because a launcher holds on to the catalogue record it
        // has fetched and would judge the next case by the old releases.
        Launcher launcher(system, options());
        launcher.OnStartup(context);

        auto got = launcher.CheckForUpdates();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(static_cast<int>(*got), c.availability);
            EXPECT_EQ(static_cast<int>(launcher.GetUpdateAvailability()), c.availability);
            EXPECT_EQ(*launcher.GetLastEvent(), "launcher-update-available");
            // The page is told the same number the method returns, as the event's only value.
            EXPECT_EQ(context.Events().back().values, json::array({c.availability}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.error);
            EXPECT_EQ(launcher.GetUpdateAvailability(), UpdateAvailability::Unknown);
            // The catalogue was fetched and announced, but a failed comparison sends no
            // availability event, so the metadata event stays the last one.
            EXPECT_EQ(*launcher.GetLastEvent(), "launcher-metadata");
        }
    }
}

TEST_F(SelfUpdateTest, ASecondCheckUsesTheHeldRecord) {
    mark("1.0.0");
    server.Set(kLauncherPath, Reply::Json(record(json::array({release("1.0.0")}))));
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    ASSERT_TRUE(launcher.CheckForUpdates());
    ASSERT_TRUE(launcher.CheckForUpdates());
    // One request in total, counting start-up and both checks.
    EXPECT_EQ(server.RequestsFor(kLauncherPath).size(), 1u);
}

TEST_F(SelfUpdateTest, AnUnreadableMarkerFailsTheCheckWithItsOwnError) {
    // A directory in the marker's place exists but cannot be read as a file. That separates an
    // unreadable marker, which is an error, from an absent one, which the check takes as "any
    // release is newer".
    std::filesystem::create_directories(dir.Sub(".version"));
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    auto got = launcher.CheckForUpdates();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "failed to read version from file: read " + dir.Sub(".version") + ": is a directory");
    // The marker is read before the catalogue is asked, so this failure costs no request.
    EXPECT_TRUE(server.RequestsFor(kLauncherPath).empty());
}

TEST_F(SelfUpdateTest, WhenCurrentItCleansUpAndAnswersNoUpdate) {
    mark("1.0.0");
    // The current release lists two files so that both naming rules are covered: this one is saved
    // under its originalPath, launcher-1.0.0, and the other under its file id. The clean-up has to
    // work out both names to find the old downloads.
    json named = launcherFile("https://x/launcher");
    named["originalPath"] = "launcher-1.0.0";
    server.Set(kLauncherPath, Reply::Json(record(json::array({release("1.0.0", json::array({named, launcherFile("https://x/l")}))}))));
    dir.Write("updater.exe", "old updater");
    // Empty on purpose: the clean-up removes the updater's log only when there is nothing in it.
    // The last part of this test writes a line to it and expects it to stay.
    dir.Write("updater.log", "");
    dir.Write(".tmp/launcher-1.0.0", "old download");
    dir.Write(std::string(".tmp/") + kFileId, "old download named by its file id");
    // An application's download in progress is not the self-update's to remove.
    dir.Write(".tmp/6ba7b810-9dad-11d1-80b4-00c04fd430c8", "an application's download");
    dir.Write(".tmp/apps-download/inner", "x");
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);

    auto got = launcher.UpdateLauncher();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "no update available");
    // Callers tell this outcome from a real failure by the error's identity, not by its text, so
    // both are checked.
    EXPECT_TRUE(Is(got.error(), ErrNoUpdateAvailable));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("updater.exe")));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("updater.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub(".tmp/launcher-1.0.0")));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub(std::string(".tmp/") + kFileId)));
    EXPECT_EQ(TempDir::Read(dir.Sub(".tmp/6ba7b810-9dad-11d1-80b4-00c04fd430c8")), "an application's download");
    EXPECT_EQ(TempDir::Read(dir.Sub(".tmp/apps-download/inner")), "x");

    // With nothing else in it, the download folder itself goes.
    std::filesystem::remove_all(dir.Sub(".tmp/apps-download"));
    // Together with the folder removed just before, this leaves .tmp empty. The old download is
    // then put back, so the next call has to delete that file first and can only afterwards drop
    // the empty folder.
    std::filesystem::remove(dir.Sub(".tmp/6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    dir.Write(".tmp/launcher-1.0.0", "old download");
    // The same launcher is asked again: the clean-up belongs to each "no update" answer, not just
    // to the first one in a run.
    EXPECT_EQ(launcher.UpdateLauncher().error().Message(), "no update available");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub(".tmp")));

    // A log with something in it is kept for whoever wants to read it.
    dir.Write("updater.log", "2026/01/01 00:00:00 failed to remove file\n");
    EXPECT_EQ(launcher.UpdateLauncher().error().Message(), "no update available");
    EXPECT_TRUE(std::filesystem::exists(dir.Sub("updater.log")));
    EXPECT_FALSE(launcher.IsUpdatingLauncher());
}

TEST_F(SelfUpdateTest, RefusesReleasesItCannotInstall) {
    json platformless = launcherFile("https://x/launcher");
    platformless["platform"] = "Linux";
    json noUrl = launcherFile("");
    struct Case {
        json files;
        std::string error;
        // The two invalid URL rows have none, since their message carries the URL and only the
        // text can be compared.
        const Error* sentinel;  // null: no fixed error
    } cases[] = {
        {nullptr, "no release files", &ErrNoReleaseFiles},
        {json::array(), "no release files", &ErrNoReleaseFiles},
        {json::array({platformless}), "no release files", &ErrNoReleaseFiles},
        {json::array({noUrl}), "no release file url", &ErrNoReleaseFileUrl},
        {json::array({launcherFile("https://x/launcher", std::nullopt)}), "no release file size",
         &ErrNoReleaseFileSize},
        {json::array({launcherFile("HTTPS://x/launcher")}), "invalid url HTTPS://x/launcher", nullptr},
        {json::array({launcherFile("ftp://x/launcher")}), "invalid url ftp://x/launcher", nullptr},
    };
    mark("1.0.0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        server.Set(kLauncherPath, Reply::Json(record(json::array({release("2.0.0", c.files)}))));
        RecordingContext context;
        Launcher launcher(system, options());
        launcher.OnStartup(context);
        auto got = launcher.UpdateLauncher();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.error);
        if (c.sentinel != nullptr) {
            EXPECT_TRUE(Is(got.error(), *c.sentinel));
        }
        EXPECT_FALSE(launcher.IsUpdatingLauncher());
        // No progress event appears: the files are judged before the update is announced as
        // running, so the page has nothing to take back.
        EXPECT_EQ(context.EventNames(), (std::vector<std::string>{"launcher-metadata", "launcher-update-available"}));
        // The log can say more than the returned error. Three rows return "no release files", but
        // only the Linux one has an entry in its list; its log names the missing platform. A null
        // or empty list has size 0 and logs the plain error.
        EXPECT_THAT(context.LogTexts(LogLevel::Error), ElementsAre(c.error == "no release files" && c.files.size() == 1
                                                                      ? "no release file for platform Win64"
                                                                      : c.error));
    }
    EXPECT_TRUE(system.StartedProcesses().empty());
}

TEST_F(SelfUpdateTest, ItRefusesWhileAnUpdateRuns) {
    mark("1.0.0");
    // A complete, downloadable update is on offer, so the running status is the one thing that can
    // stop this attempt.
    server.Set(kLauncherPath, Reply::Json(record(json::array({release("2.0.0", json::array({launcherFile(fileUrl())}))}))));
    server.Set("/files/launcher-2", Reply::Text(kNewLauncher));
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    // Sets by hand the state a running update would have set, which avoids having to hold a real
    // download open.
    launcher.SetLauncherUpdateStatus(true, "launcher-update-progress");
    auto got = launcher.UpdateLauncher();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "launcher is updating");
    // The status is looked at before anything else: not even the catalogue is asked.
    EXPECT_TRUE(server.RequestsFor(kLauncherPath).empty());
}

// Once the download has been announced, each failure has to end in one failed event that carries
// the returned message, with the updating status cleared so the user can try again. The cases go
// from the connection through the status code, the file name and the digest to the size.
TEST_F(SelfUpdateTest, DownloadFailuresTellThePageAndAllowARetry) {
    mark("1.0.0");
    // The same port, but the server speaks TLS there, so a plain HTTP request gets no usable
    // answer and fails as a send error rather than a status.
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(server.Port()) + "/files/launcher-2";
    json escaping = launcherFile(fileUrl());
    escaping["originalPath"] = "../../outside";
    json mismatched = launcherFile(fileUrl());
    // Well formed but wrong, so the file is downloaded and then fails the comparison.
    mismatched["hash"] = "sha256:" + std::string(64, '0');
    json unreadable = launcherFile(fileUrl());
    // The algorithm's capitals are not the trouble, as the hand-over test uses them and succeeds;
    // the part after the colon is not a SHA-256 digest.
    unreadable["hash"] = "SHA256:not-a-sha256-digest";
    // The catalogue states a size below what the server sends: the download stops at it.
    json tooLarge = launcherFile(fileUrl(), 5);
    // The digest is the right one, which leaves the size limit of 5 bytes as the only cause of
    // failure. Having a hash key also makes the loop below serve the real body.
    tooLarge["hash"] = "sha256:" + testing::Sha256Hex(kNewLauncher);
    struct Case {
        json file;
        std::string prefix;
    } cases[] = {
        {launcherFile(plainUrl), "failed to download file: failed to send a HTTP GET request: "},
        {launcherFile(fileUrl()), "failed to download file: failed to download file " + fileUrl() + " to " +
                                      dir.Sub(std::string(".tmp/") + kFileId) + ": bad status: 404 Not Found\n"},
        {escaping, "invalid release file name \"../../outside\": it leaves the download folder"},
        {mismatched, "failed to download file: sha256 mismatch: expected 0000"},
        {unreadable, "failed to download file: unsupported hash: \"SHA256:not-a-sha256-digest\""},
        {tooLarge, "failed to download file: failed to write a file downloaded " + fileUrl() + " to " +
                       dir.Sub(std::string(".tmp/") + kFileId) +
                       ": response body exceeds the expected size of 5 bytes\n"},
    };
    // The reply is 404 until the first case with a hash replaces it, and it is not set back
    // afterwards. The case that expects the 404 must therefore stay ahead of those with a hash.
    server.Set("/files/launcher-2", Reply::Text("gone", 404));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        server.Set(kLauncherPath, Reply::Json(record(json::array({release("2.0.0", json::array({c.file}))}))));
        if (c.file.contains("hash")) server.Set("/files/launcher-2", Reply::Text(kNewLauncher));
        RecordingContext context;
        Launcher launcher(system, options());
        launcher.OnStartup(context);
        auto got = launcher.UpdateLauncher();
        ASSERT_FALSE(got);
        // Only the start is compared, because what follows can vary, such as the reason a
        // connection failed.
        EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.prefix));
        EXPECT_FALSE(launcher.IsUpdatingLauncher());
        const auto names = context.EventNames();
        // At least metadata, availability, the start of progress and the failure. Further progress
        // events may come in between when some of the body arrived, hence the failure is looked up
        // from the back.
        ASSERT_GE(names.size(), 4u);
        EXPECT_EQ(names[1], "launcher-update-available");
        EXPECT_EQ(names[2], "launcher-update-progress");
        EXPECT_EQ(names.back(), "launcher-update-failed");
        EXPECT_EQ(context.Events().back().values, json::array({got.error().Message()}));
        EXPECT_FALSE(std::filesystem::exists(dir.Sub("updater.exe")));
        EXPECT_FALSE(std::filesystem::exists(dir.Sub("outside")));
    }
    EXPECT_TRUE(system.StartedProcesses().empty());
    EXPECT_TRUE(system.ExitCodes().empty());
    EXPECT_EQ(marker::ReadVersion(dir.Path())->String(), "1.0.0");
}

// The updater would swap in whatever came: a download that this platform cannot start fails
// the update before the hand-over, as a failed download does.
TEST_F(SelfUpdateTest, ADownloadThatIsNotAProgramForThisPlatformIsRefused) {
    mark("1.0.0");
    // The bodies cover a file with no program header, the right format for the wrong machine, the
    // right machine with the wrong word size, and another system's format. The script matters too:
    // a shell could run it, yet it is refused because the launcher wants an ELF image.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"text", "this is not a program, only text\n"},
        {"a program for another machine", testing::ElfImage(testing::kElfOtherMachine)},
        {"a 32-bit program", testing::ElfImage(testing::kElfThisMachine, 1)},
        {"a Windows program", testing::PeImage()},
        {"a script", "#!/bin/sh\nexit 0\n"},
    };
    // No hash is given, so the header check alone has to catch these. The catalogue's size is an
    // upper limit, not an exact length: the short text body is far below 100000 bytes and still
    // gets as far as that check.
    json file = launcherFile(fileUrl());
    file["originalPath"] = "launcher-2.0.0";
    server.Set(kLauncherPath, Reply::Json(record(json::array({release("2.0.0", json::array({file}))}))));
    const std::string download = dir.Sub(".tmp/launcher-2.0.0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Set("/files/launcher-2", Reply::Text(c.body));
        RecordingContext context;
        Launcher launcher(system, options());
        launcher.OnStartup(context);
        auto got = launcher.UpdateLauncher();
        ASSERT_FALSE(got);
        // The message names the architecture the tests were built for, so the expected text is
        // chosen to match the machine.
        const std::string message = "failed to download file: " + download + " is not an ELF program for " +
                                    (testing::kElfThisMachine == testing::kElfX86_64 ? "x86-64" : "AArch64");
        EXPECT_EQ(got.error().Message(), message);
        EXPECT_EQ(context.EventNames().back(), "launcher-update-failed");
        EXPECT_EQ(context.Events().back().values, json::array({message}));
        EXPECT_THAT(context.LogTexts(LogLevel::Error), ::testing::Contains(message));
        EXPECT_FALSE(launcher.IsUpdatingLauncher());
        EXPECT_FALSE(std::filesystem::exists(dir.Sub("updater.exe")));
        // No hand-over record may be left behind, or the next start would try to finish an update
        // that was not handed over.
        EXPECT_FALSE(std::filesystem::exists(dir.Sub(handover::RecordName)));
    }
    EXPECT_TRUE(system.StartedProcesses().empty());
    EXPECT_TRUE(system.ExitCodes().empty());
    EXPECT_EQ(marker::ReadVersion(dir.Path())->String(), "1.0.0");
}

TEST_F(SelfUpdateTest, HandsOverToTheUpdaterAndEnds) {
    for (const std::string logging : {"true", "false"}) {
        SCOPED_TRACE(logging);
        // Each round has its own folder, because a successful hand-over leaves updater.exe, a
        // download and a record that the second round would otherwise find.
        TempDir folder;
        TestSystem sys(folder.Sub("launcher"));
        ASSERT_TRUE(marker::WriteVersion(folder.Path(), *Semver::Parse("1.0.0")));
        // The catalogue's size is above the body's: the server's declared length is the total.
        json file = launcherFile(fileUrl(), static_cast<std::int64_t>(kNewLauncher.size()) + 1000);
        file["originalPath"] = "launcher-2.0.0";
        // The digest in capitals with white space around it is read and checked.
        file["hash"] = " SHA256:" + testing::Sha256Hex(kNewLauncher) + "\n";
        // The greatest release is a pre-release: 2.0.0-rc.1 ranks below 2.0.0 but above 1.5.0 and
        // the installed 1.0.0. Its build part "+b5" plays no role in the ranking but has to
        // survive into the record.
        server.Set(kLauncherPath,
                   Reply::Json(record(json::array({release("2.0.0-rc.1+b5", json::array({file})), release("1.5.0")}))));
        server.Set("/files/launcher-2", Reply::Text(kNewLauncher));
        RecordingContext context;
        Launcher launcher(sys, options(logging));
        launcher.OnStartup(context);

        // The test system notes process starts, sleeps and exit codes instead of carrying them
        // out, which is why the code after a successful hand-over can still be checked here.
        ASSERT_TRUE(launcher.UpdateLauncher());
        const std::string target = folder.Sub(".tmp/launcher-2.0.0");
        EXPECT_EQ(TempDir::Read(target), kNewLauncher);
        EXPECT_EQ(TempDir::Read(folder.Sub("updater.exe")), kUpdaterBytes);
        // Both files must be executable: the updater is started at once, and the download takes
        // the launcher's place later.
        for (const auto& written : {target, folder.Sub("updater.exe")}) {
            EXPECT_EQ(std::filesystem::status(written).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms(0755));
        }
        const auto started = sys.StartedProcesses();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].program, folder.Sub("updater.exe"));
        // The order is the updater's contract: the new file first, then the executable to replace,
        // then "true" only when logging is on.
        std::vector<std::string> args{target, folder.Sub("launcher")};
        if (logging == "true") args.push_back("true");
        EXPECT_EQ(started[0].args, args);
        // The one program started unseen: no window, no console, quiet streams.
        EXPECT_TRUE(started[0].options.hidden);
        EXPECT_TRUE(started[0].options.nullStreams);
        // The updater runs in the launcher's folder, whatever folder the launcher was started from.
        EXPECT_EQ(started[0].options.workingDir, folder.Path());
        // The marker still names the executable in place; the new version travels in the
        // hand-over record, and the updater writes it once the new executable is there.
        EXPECT_EQ(marker::ReadVersion(folder.Path())->String(), "1.0.0");
        // Two levels have to hold: the read succeeded, and there was a record to read. From here
        // to the end of the loop body this name hides the record() helper.
        auto record = handover::Read(folder.Path());
        ASSERT_TRUE(record && *record);
        EXPECT_EQ((*record)->phase, handover::Phase::Staged);
        EXPECT_EQ((*record)->newFile, target);
        EXPECT_EQ((*record)->target, folder.Sub("launcher"));
        EXPECT_EQ((*record)->oldVersion, "1.0.0");
        EXPECT_EQ((*record)->newVersion, "2.0.0-rc.1+b5");
        EXPECT_EQ((*record)->size, kNewLauncher.size());
        // The digest is passed on exactly as the catalogue wrote it, capitals and white space
        // included, so whoever reads the record has to accept the same loose form.
        EXPECT_EQ((*record)->digest, file["hash"].get<std::string>());
        EXPECT_EQ(sys.Sleeps().back(), std::chrono::seconds(1));
        EXPECT_EQ(sys.ExitCodes(), std::vector<int>{0});
        // Unlike after a failure, the status stays set: the launcher is about to end, and a second
        // update must not begin in that moment.
        EXPECT_TRUE(launcher.IsUpdatingLauncher());
        EXPECT_EQ(*launcher.GetLastEvent(), "launcher-update-downloaded");

        // Events in order: the check, the start, progress with the server's total, the end.
        const auto events = context.Events();
        ASSERT_GE(events.size(), 5u);
        EXPECT_EQ(events[0].name, "launcher-metadata");
        EXPECT_EQ(events[1].name, "launcher-update-available");
        EXPECT_EQ(events[1].values, json::array({1}));
        EXPECT_EQ(events[2].name, "launcher-update-progress");
        EXPECT_EQ(events[2].values, json::array());
        // Walks the progress events between the start at index 2 and the final event; with five
        // events that is index 3 alone. The second value is the total and must be 100000, the
        // length the server declared, not the 101000 from the catalogue.
        for (size_t i = 3; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].name, "launcher-update-progress");
            EXPECT_EQ(events[i].values[1], kNewLauncher.size());
        }
        // The last progress event reports the whole body as received, so the page reaches the end
        // of its bar before the downloaded event.
        EXPECT_EQ(events[events.size() - 2].values[0], kNewLauncher.size());
        EXPECT_EQ(events.back().name, "launcher-update-downloaded");
        EXPECT_THAT(context.LogTexts(LogLevel::Warning),
                    ElementsAre("UpdateLauncher"));
    }
}

// Waits, with a deadline, until the condition holds (the hand-over is resumed on a thread of
// its own at start-up).
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the limit right even if the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::yield();
    }
    // One more look after the deadline, so that a condition that came true while this thread was
    // waiting to run still counts.
    return condition();
}

// Two builds of the launcher of the same size: only their digests tell them apart.
const std::string kOldExe = testing::ElfImage(testing::kElfThisMachine, 2, 1, 3, 4096);
// Differs from kOldExe in a single header argument, which is enough to change the digest while the
// length stays the same.
const std::string kNewExe = testing::ElfImage(testing::kElfThisMachine, 2, 1, 2, 4096);

// The record as the launcher wrote it for a hand-over from 1.0.0 to the new build, in `phase`.
handover::Record handOverRecord(const TempDir& dir, handover::Phase phase) {
    handover::Record record;
    record.phase = phase;
    record.newFile = dir.Sub(".tmp/launcher-2.0.0");
    record.target = dir.Sub("launcher");
    record.kept = dir.Sub("launcher.old");
    record.oldVersion = "1.0.0";
    record.newVersion = "2.0.0";
    record.size = kNewExe.size();
    // Always the new build's digest, whichever executable a test puts in place. With kOldExe in
    // place the size still matches and only this field shows that the swap is not in effect.
    record.digest = "sha256:" + testing::Sha256Hex(kNewExe);
    return record;
}

// A hand-over whose updater was ended is finished or undone by the next start of the launcher.
// Which executable is in place decides (its size and digest against the record), not the phase
// the record was left in: the new one confirms and finishes, the old one puts its own version
// back in the marker, never confirms, and reports the failed update.
TEST_F(SelfUpdateTest, AHandOverCutShortIsFinishedOrUndoneByTheExecutableInPlace) {
    const std::string failed =
        "the update to version 2.0.0 failed: the hand-over ended before the new launcher was confirmed; the old "
        "launcher is in place";
    const struct {
        const char* name;
        handover::Phase phase;
        const std::string& inPlace;
        bool digest;               // whether the record carries one
        const char* markerBefore;
        const char* markerAfter;
        // launcher.old is deleted only once the new build is confirmed. With the old build in
        // place it is left alone.
        bool keptGoes;
        // Here the phase does count. With the old build in place, a record still at Staged is
        // dropped quietly because the swap had not been recorded, while Swapped or Started means
        // an update was undone and the user has to hear of it.
        bool reported;             // the failed update is logged and kept for the next attempt
    } cases[] = {
        {"ended before the swap", handover::Phase::Staged, kOldExe, true, "1.0.0", "1.0.0", false, false},
        {"ended between its rename and its record", handover::Phase::Staged, kNewExe, true, "1.0.0", "2.0.0", true, false},
        {"ended after the swap", handover::Phase::Swapped, kNewExe, true, "1.0.0", "2.0.0", true, false},
        {"ended after the start", handover::Phase::Started, kNewExe, true, "2.0.0", "2.0.0", true, false},
        {"ended after the confirmation", handover::Phase::Confirmed, kNewExe, true, "2.0.0", "2.0.0", true, false},
        {"a record without digest: the size decides", handover::Phase::Started, kNewExe, false, "2.0.0", "2.0.0", true, false},
        {"ended after putting the old one back", handover::Phase::Started, kOldExe, true, "1.0.0", "1.0.0", false, true},
        {"ended after putting the old one back, before its marker", handover::Phase::Started, kOldExe, true, "2.0.0", "1.0.0", false, true},
        {"the swap undone by hand", handover::Phase::Swapped, kOldExe, true, "1.0.0", "1.0.0", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark(c.markerBefore);
        dir.Write("launcher", c.inPlace);
        dir.Write("launcher.old", kOldExe);
        handover::Record record = handOverRecord(dir, c.phase);
        // Without a digest only the size is left to compare, and both builds have the same one.
        // The row that uses this therefore has the new build in place.
        if (!c.digest) record.digest.clear();
        ASSERT_TRUE(handover::Write(dir.Path(), record));
        {
            // The inner scope destroys the launcher before the files are checked and before the
            // next case writes new ones over them.
            RecordingContext context;
            Launcher launcher(system, options());
            launcher.OnStartup(context);
            // The record's removal is the visible sign that the start-up thread has dealt with the
            // hand-over.
            ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.Sub(handover::RecordName)); }));
            launcher.StopChannels();
            if (c.reported) {
                EXPECT_THAT(context.LogTexts(LogLevel::Error), ::testing::Contains(failed));
            } else {
                EXPECT_THAT(context.LogTexts(LogLevel::Error), ::testing::Not(::testing::Contains(failed)));
            }
        }
        EXPECT_EQ(marker::ReadVersion(dir.Path())->String(), c.markerAfter);
        EXPECT_EQ(std::filesystem::exists(dir.Sub("launcher.old")), !c.keptGoes);
        EXPECT_EQ(TempDir::Read(dir.Sub("launcher")), c.inPlace);
        std::filesystem::remove(dir.Sub("launcher.old"));
    }
}

// The updater was killed after it had put the old executable back but before it could write
// "rolled-back": the old launcher's first update attempt reports the failed version instead of
// confirming it.
TEST_F(SelfUpdateTest, TheOldLauncherBackAfterAnUnfinishedRollbackReportsTheFailedUpdate) {
    // The marker already names the new version while the old build is in place. The launcher must
    // correct it to 1.0.0, or it would take itself for 2.0.0 and find no update.
    mark("2.0.0");
    dir.Write("launcher", kOldExe);
    json file = launcherFile(fileUrl());
    file["originalPath"] = "launcher-2.0.0";
    server.Set(kLauncherPath, Reply::Json(record(json::array({release("2.0.0", json::array({file}))}))));
    // The offered update would succeed if it were tried, so the absence of a started process shows
    // that the report of the earlier failure came first.
    server.Set("/files/launcher-2", Reply::Text(kNewLauncher));
    ASSERT_TRUE(handover::Write(dir.Path(), handOverRecord(dir, handover::Phase::Started)));

    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.Sub(handover::RecordName)); }));
    EXPECT_EQ(marker::ReadVersion(dir.Path())->String(), "1.0.0");
    auto first = launcher.UpdateLauncher();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(),
              "the update to version 2.0.0 failed: the hand-over ended before the new launcher was confirmed; the old "
              "launcher is in place");
    EXPECT_EQ(*launcher.GetLastEvent(), "launcher-update-failed");
    EXPECT_TRUE(system.StartedProcesses().empty());
}

// The new launcher confirms once its start-up has run, whoever holds the single-instance port:
// a foreign listener on it must not turn every self-update into a rollback.
TEST_F(SelfUpdateTest, TheHandOverIsConfirmedWhileAnotherProgramHoldsTheInstancePort) {
    // Port 0 lets the system pick a free port. The listener lives until the end of the test, so
    // the port stays taken for the launcher's whole start-up.
    auto held = platform::Listener::Listen(0);
    ASSERT_TRUE(held) << held.error().Message();
    mark("1.0.0");
    dir.Write("launcher", kNewExe);
    dir.Write("launcher.old", kOldExe);
    ASSERT_TRUE(handover::Write(dir.Path(), handOverRecord(dir, handover::Phase::Started)));

    LauncherOptions o = options();
    o.instancePort = (*held)->Port();
    Launcher launcher(system, o);
    launcher.OnStartup(ctx);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.Sub(handover::RecordName)); }));
    EXPECT_EQ(marker::ReadVersion(dir.Path())->String(), "2.0.0");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("launcher.old")));
}

// A record whose paths are not those a launcher in this folder writes is nobody's: it goes,
// and nothing it names is touched.
TEST_F(SelfUpdateTest, ARecordNamingOtherPathsIsDroppedAndNothingItNamesIsTouched) {
    // A separate folder, so that one case can name a real file outside the launcher's own.
    TempDir elsewhere;
    const std::string outside = elsewhere.Write("launcher.old", "someone else's file");
    const std::string inside = dir.Write("saves.dat", "a file of the folder");
    const struct {
        const char* name;
        std::function<void(handover::Record&)> change;
    } cases[] = {
        {"kept outside the folder", [&](handover::Record& r) { r.kept = outside; }},
        {"kept another file of the folder", [&](handover::Record& r) { r.kept = inside; }},
        {"kept relative", [&](handover::Record& r) { r.kept = "saves.dat"; }},
        {"target of another launcher", [&](handover::Record& r) {
             // Target and kept file are changed together, so the two agree with each other. What
             // gives the record away is that the target is not this launcher's executable.
             r.target = dir.Sub("other");
             r.kept = dir.Sub("other.old");
         }},
        {"new file relative", [&](handover::Record& r) { r.newFile = ".tmp/launcher-2.0.0"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark("1.0.0");
        // With the new build in place and the phase at Started, this record would be confirmed if
        // its paths were believed: the file named as kept would be deleted and the marker set to
        // 2.0.0. The checks at the end of the loop look for exactly those two effects.
        dir.Write("launcher", kNewExe);
        dir.Write("launcher.old", kOldExe);
        dir.Write("other.old", "another launcher's old build");
        handover::Record record = handOverRecord(dir, handover::Phase::Started);
        c.change(record);
        ASSERT_TRUE(handover::Write(dir.Path(), record));
        {
            RecordingContext context;
            Launcher launcher(system, options());
            launcher.OnStartup(context);
            ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.Sub(handover::RecordName)); }));
            launcher.StopChannels();
            // Only the common start is compared, because the rest depends on which path was
            // refused.
            EXPECT_THAT(context.LogTexts(LogLevel::Error),
                        ::testing::Contains(::testing::StartsWith("ignoring the hand-over record: the record's ")));
        }
        EXPECT_EQ(TempDir::Read(outside), "someone else's file");
        EXPECT_EQ(TempDir::Read(inside), "a file of the folder");
        EXPECT_EQ(TempDir::Read(dir.Sub("other.old")), "another launcher's old build");
        EXPECT_EQ(TempDir::Read(dir.Sub("launcher.old")), kOldExe);
        EXPECT_EQ(marker::ReadVersion(dir.Path())->String(), "1.0.0");
    }
}

// A rollback does not loop: the restored launcher's first update attempt reports the failed
// version and why; a Retry in the same run tries again.
TEST_F(SelfUpdateTest, ARolledBackUpdateIsReportedOnceThenRetried) {
    mark("1.0.0");
    json file = launcherFile(fileUrl());
    file["originalPath"] = "launcher-2.0.0";
    server.Set(kLauncherPath, Reply::Json(record(json::array({release("2.0.0", json::array({file}))}))));
    server.Set("/files/launcher-2", Reply::Text(kNewLauncher));
    // A rolled-back record needs no paths or sizes: the phase, the failed version and the reason
    // are enough for it to be accepted and reported.
    handover::Record rolledBack;
    rolledBack.phase = handover::Phase::RolledBack;
    rolledBack.failedVersion = "2.0.0";
    rolledBack.reason = "the new launcher exited before it was up; the old launcher is back";
    ASSERT_TRUE(handover::Write(dir.Path(), rolledBack));

    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    // The record is gone before the first attempt, so from here on the launcher itself has to
    // remember the failure it will report.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.Sub(handover::RecordName)); }));

    auto first = launcher.UpdateLauncher();
    ASSERT_FALSE(first);
    // The message is put together from the record: the failed version goes into the opening words
    // and the reason follows the colon unchanged.
    const std::string message =
        "the update to version 2.0.0 failed: the new launcher exited before it was up; the old launcher is back";
    EXPECT_EQ(first.error().Message(), message);
    EXPECT_EQ(ctx.EventsNamed("launcher-update-failed").back().values, json::array({message}));
    EXPECT_FALSE(launcher.IsUpdatingLauncher());
    EXPECT_TRUE(system.StartedProcesses().empty()) << "no second hand-over on its own";

    // The report was used up by the first call, so the same launcher now downloads and hands over
    // as usual.
    ASSERT_TRUE(launcher.UpdateLauncher());
    ASSERT_EQ(system.StartedProcesses().size(), 1u);
    EXPECT_EQ(system.StartedProcesses()[0].program, dir.Sub("updater.exe"));
    // The catalogue gave no digest: the record carries the downloaded file's own, so that a
    // later start can tell the new executable from the old one.
    auto handedOver = handover::Read(dir.Path());
    ASSERT_TRUE(handedOver && *handedOver);
    EXPECT_EQ((*handedOver)->digest, "sha256:" + testing::Sha256Hex(kNewLauncher));
    EXPECT_EQ((*handedOver)->kept, dir.Sub("launcher.old"));
}

// A disk that fills while the updater is written ends the attempt before any hand-over: the
// launcher and its marker stay, and nothing is started.
TEST_F(SelfUpdateTest, AFullDiskWhileWritingTheUpdaterLeavesTheLauncherAsItWas) {
    mark("1.0.0");
    json file = launcherFile(fileUrl());
    file["originalPath"] = "launcher-2.0.0";
    server.Set(kLauncherPath, Reply::Json(record(json::array({release("2.0.0", json::array({file}))}))));
    server.Set("/files/launcher-2", Reply::Text(kNewLauncher));
    Launcher launcher(system, options());
    launcher.OnStartup(ctx);
    // Only writes to updater.exe fail; 0 lets others through, so the download completes and the
    // attempt gets as far as creating the updater.
    platform::SetWriteFaultForTesting(
        [](const std::string& path, std::uint64_t) { return path.ends_with("updater.exe") ? ENOSPC : 0; });
    auto got = launcher.UpdateLauncher();
    // Taken out before the first ASSERT, which would leave the test early on failure and let the
    // fault reach the tests that follow.
    platform::SetWriteFaultForTesting(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "failed to create updater: write " + dir.Sub("updater.exe") + ": no space left on device");
    EXPECT_EQ(marker::ReadVersion(dir.Path())->String(), "1.0.0");
    // The updater is written before the record, so a failure here leaves nothing for the next
    // start to finish or undo.
    EXPECT_FALSE(std::filesystem::exists(dir.Sub(handover::RecordName)));
    EXPECT_TRUE(system.StartedProcesses().empty());
    EXPECT_FALSE(launcher.IsUpdatingLauncher());
}

}  // namespace
}  // namespace launcher::app
