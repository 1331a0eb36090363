// The Launcher's own state: events and LastEvent, the update flags, the fixed errors and
// OpenUrl.
#include <gtest/gtest.h>

#include "app/launcher.h"
#include "support/recording_context.h"
#include "support/temp_dir.h"
#include "support/test_system.h"

namespace launcher::app {
namespace {

using testing::RecordingContext;
using testing::TestSystem;

// Listeners on free ports, so that OnStartup never takes the launcher's fixed ones.
LauncherOptions freePorts() {
    LauncherOptions o;
    o.instancePort = 0;
    o.gameClientPort = 0;
    return o;
}

// Members are built from top to bottom and destroyed in reverse. The folder therefore exists
// before the system that takes its path, and the launcher goes before the context, the system and
// the folder it was given. Keep that order when adding a member. The launcher is built here but
// not started, so a test that needs events recorded calls OnStartup itself.
class LauncherTest : public ::testing::Test {
protected:
    // The launcher keeps the catalogue's answers beside itself: a folder of the test's own.
    testing::TempDir root;
    TestSystem system{root.Sub("launcher")};
    RecordingContext ctx;
    Launcher launcher{system, freePorts()};
};

TEST_F(LauncherTest, StartsEmpty) {
    // This local launcher hides the fixture's, because the default options are what the checks
    // below read. It is not started, so the fixed ports 13730 and 13731 are compared as numbers
    // and not opened.
    Launcher launcher{system};
    auto last = launcher.GetLastEvent();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, "");
    EXPECT_FALSE(launcher.GetIsUpdatingApp());
    EXPECT_FALSE(launcher.IsUpdatingLauncher());
    EXPECT_EQ(launcher.GetUpdateAvailability(), UpdateAvailability::Unknown);
    EXPECT_EQ(launcher.Metadata(), nullptr);
    EXPECT_EQ(launcher.StatusBlock(), model::Status{});
    EXPECT_EQ(launcher.Options().retryPause, std::chrono::seconds(1));
    EXPECT_EQ(launcher.Options().instancePort, 13730);
    EXPECT_EQ(launcher.Options().gameClientPort, 13731);
    EXPECT_EQ(launcher.Options().catalogue.apiBaseUrl, config::ApiBaseUrl);
    EXPECT_EQ(launcher.Options().catalogue.launcherId, config::LauncherId);
}

TEST_F(LauncherTest, EmitOperationsRecordTheNameSetTheFlagAndSendTheValues) {
    launcher.OnStartup(ctx);
    // The values travel as one JSON array with an element per argument. The enum turns into its
    // number on the way in, so the recorded payload reads [1].
    launcher.EmitEvent("launcher-update-available", nlohmann::json::array({UpdateAvailability::Available}));
    EXPECT_EQ(*launcher.GetLastEvent(), "launcher-update-available");

    launcher.SetAppUpdateStatus(true, "app-update-progress", nlohmann::json::array({"app", 10, 20}));
    EXPECT_TRUE(launcher.GetIsUpdatingApp());
    launcher.SetAppUpdateStatus(false, "app-update-failed", nlohmann::json::array({"app", "failed to download"}));
    EXPECT_FALSE(launcher.GetIsUpdatingApp());
    EXPECT_EQ(*launcher.GetLastEvent(), "app-update-failed");

    // The launcher's own update has a flag apart from the application's: setting it here leaves
    // GetIsUpdatingApp false. Leaving out the values sends an empty array, not null, as the last
    // check of this test shows.
    launcher.SetLauncherUpdateStatus(true, "launcher-update-progress");
    EXPECT_TRUE(launcher.IsUpdatingLauncher());
    EXPECT_FALSE(launcher.GetIsUpdatingApp());
    EXPECT_EQ(*launcher.GetLastEvent(), "launcher-update-progress");

    const auto events = ctx.Events();
    // One EmitEvent, two application status calls and one launcher status call make four. The
    // exact count also shows that OnStartup recorded no event of its own before them.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "launcher-update-available");
    EXPECT_EQ(events[0].values.dump(), "[1]");
    EXPECT_EQ(events[1].values.dump(), R"(["app",10,20])");
    EXPECT_EQ(events[2].name, "app-update-failed");
    EXPECT_EQ(events[3].name, "launcher-update-progress");
    EXPECT_EQ(events[3].values.dump(), "[]");
}

TEST_F(LauncherTest, UpdateAvailabilityTravelsAsItsNumber) {
    // Receivers of the events see these numbers and not the names, so reordering or renumbering
    // the enum would change the meaning of what is sent.
    EXPECT_EQ(nlohmann::json(UpdateAvailability::Unknown).dump(), "-1");
    EXPECT_EQ(nlohmann::json(UpdateAvailability::UpToDate).dump(), "0");
    EXPECT_EQ(nlohmann::json(UpdateAvailability::Available).dump(), "1");
    // The application check writes the same field as the launcher's own check.
    launcher.SetUpdateAvailability(UpdateAvailability::UpToDate);
    launcher.SetUpdateAvailability(UpdateAvailability::Available);
    EXPECT_EQ(launcher.GetUpdateAvailability(), UpdateAvailability::Available);
}

TEST_F(LauncherTest, OnlyOneCallerClaimsTheAppUpdate) {
    // The call tests and sets in one step. The first caller finds the flag off, turns it on and
    // gets true; the second finds it on, gets false and leaves it as it was.
    EXPECT_TRUE(launcher.TrySetIsUpdatingApp());
    EXPECT_FALSE(launcher.TrySetIsUpdatingApp());
    EXPECT_TRUE(launcher.GetIsUpdatingApp());
    launcher.OnStartup(ctx);
    // Sending a status with false gives the claim back, which is why the next attempt succeeds.
    // The claim covers the download and ends when extraction begins.
    launcher.SetAppUpdateStatus(false, "app-update-extracting", nlohmann::json::array({"app"}));
    EXPECT_TRUE(launcher.TrySetIsUpdatingApp());
}

TEST_F(LauncherTest, BeforeStartupEventsGoNowhereButLastEventIsKept) {
    launcher.EmitEvent("early");
    EXPECT_EQ(*launcher.GetLastEvent(), "early");
    // Before OnStartup, Ctx still answers with a context that can be asked about cancellation, so
    // code that runs early need not test for a missing one.
    EXPECT_FALSE(launcher.Ctx().Cancellation().IsCancelled());

    launcher.OnStartup(ctx);
    // The addresses are compared, because the launcher must use the very context it was handed and
    // not a copy. The check on the names below then shows that "early" is not sent again once a
    // context is there.
    EXPECT_EQ(&launcher.Ctx(), &ctx);
    launcher.EmitEvent("late");
    EXPECT_EQ(ctx.EventNames(), std::vector<std::string>{"late"});
}

TEST_F(LauncherTest, FixedErrorsCarryTheirTextAndIdentity) {
    const struct {
        // A reference keeps the address of the fixed error itself. The inner loop below relies on
        // it to skip the entry that is being compared with itself.
        const Error& err;
        const char* text;
    } cases[] = {
        {ErrNoUpdateAvailable, "no update available"},
        {ErrNoMetadata, "no metadata"},
        {ErrNoReleases, "no releases"},
        {ErrNoReleaseFiles, "no release files"},
        {ErrNoReleaseFileSize, "no release file size"},
        {ErrNoReleaseFileUrl, "no release file url"},
        {ErrLauncherIsUpdating, "launcher is updating"},
        {ErrAppInstalled, "app installed"},
        {ErrAppIsUpdating, "app is updating"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.err.Message(), c.text);
        EXPECT_EQ(c.err.Cause(), nullptr);
        // Still recognised after a caller wrapped it, and by nothing else: not by another fixed
        // error, nor by a plain error with the same text.
        EXPECT_TRUE(Is(Error::Wrap("failed to update: ", c.err), c.err));
        EXPECT_FALSE(Is(Error(c.text), c.err));
        for (const auto& other : cases) {
            if (&other.err == &c.err) continue;
            EXPECT_FALSE(Is(c.err, other.err)) << other.text;
        }
    }
}

TEST_F(LauncherTest, OpenUrlHandsOnlyWebAddressesToTheSystem) {
    launcher.OnStartup(ctx);
    const struct {
        std::string url;
        std::string error;  // empty: opened
    } cases[] = {
        {"https://example.com/game?id=1", ""},
        {"http://example.com", ""},
        {"HTTPS://EXAMPLE.COM", ""},
        {"", "url is empty"},
        {"file:///etc/passwd", R"x(failed to open url: only http and https urls are opened, not "file:///etc/passwd")x"},
        {"/usr/bin/xterm", R"x(failed to open url: only http and https urls are opened, not "/usr/bin/xterm")x"},
        {"javascript:alert(1)", R"x(failed to open url: only http and https urls are opened, not "javascript:alert(1)")x"},
        {"steam://run/1", R"x(failed to open url: only http and https urls are opened, not "steam://run/1")x"},
        {" https://example.com", R"x(failed to open url: only http and https urls are opened, not " https://example.com")x"},
        {"https:\n//x", R"x(failed to open url: only http and https urls are opened, not "https:\x0a//x")x"},
        {"httpx://example.com", R"x(failed to open url: only http and https urls are opened, not "httpx://example.com")x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ctx.Clear();
        // Clearing the context empties the logs but not the system's list of opened addresses,
        // which grows over the cases. The count before the call is what tells whether this case
        // added one.
        const auto before = system.OpenedUrls().size();
        auto opened = launcher.OpenUrl(c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(opened) << opened.error().Message();
            ASSERT_EQ(system.OpenedUrls().size(), before + 1);
            EXPECT_EQ(system.OpenedUrls().back(), c.url);
            EXPECT_TRUE(ctx.Logs().empty());
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().Message(), c.error);
            EXPECT_TRUE(Is(opened.error(), ErrorCode::InvalidArgument));
            EXPECT_EQ(system.OpenedUrls().size(), before);
            // The log line and the returned message are the same text. In the case with a line
            // break the address is quoted with \x0a in place of the break, so that it cannot split
            // the log line in two.
            EXPECT_EQ(ctx.LogTexts(LogLevel::Error), std::vector<std::string>{c.error});
        }
    }
}

TEST_F(LauncherTest, OpenUrlReportsAHandlerThatCannotStart) {
    launcher.OnStartup(ctx);
    // The error carries the NotExist code as well as its text. The checks below require that
    // OpenUrl puts its own words in front and still lets IsNotExist recognise the cause.
    system.FailOpen(Error("failed to open browser: fork/exec xdg-open: no such file or directory", ErrorCode::NotExist));
    auto opened = launcher.OpenUrl("https://example.com");
    ASSERT_FALSE(opened);
    const std::string message = "failed to open url: failed to open browser: fork/exec xdg-open: no such file or directory";
    EXPECT_EQ(opened.error().Message(), message);
    EXPECT_TRUE(IsNotExist(opened.error()));
    EXPECT_EQ(ctx.LogTexts(LogLevel::Error), std::vector<std::string>{message});
}

}  // namespace
}  // namespace launcher::app
