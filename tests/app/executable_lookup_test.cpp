// Finding an application's executable (fixed names, then the walk) and starting it, through
// LaunchApp against a loopback catalogue and real application folders.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "app/library_fixture.h"
#include "core/path.h"
#include "support/ordinary_user.h"

namespace launcher::app::library_test {
namespace {

// Describes one entry of an application folder that makeApp puts on disk.
struct Node {
    enum Kind { File, Folder, Link, Fifo } kind;
    std::string path;     // relative to the application folder
    std::string content;  // a file's bytes, or a link's target
    // Applied to files and pipes only: folders get 0755 and links are left alone. The default has
    // no execute bit, so a launch has to add it.
    mode_t mode = 0644;
};
Node file(std::string p, std::string content) { return {Node::File, std::move(p), std::move(content)}; }
Node folder(std::string p) { return {Node::Folder, std::move(p), {}}; }
Node link(std::string p, std::string target) { return {Node::Link, std::move(p), std::move(target)}; }
Node fifo(std::string p) { return {Node::Fifo, std::move(p), {}}; }

using Lines = std::vector<std::string>;

// The literal is split after \x7f because E is a hex digit and would otherwise be read as part of
// the escape. The length 4 covers the ELF magic, and the text after it makes the file longer than
// that.
const std::string kElf = std::string("\x7f" "ELF", 4) + "rest";

// Tests here lay out a folder with makeApp, serve the application's record, call LaunchApp and
// then look at what was started and logged.
class ExecutableLookupTest : public LibraryTest {
protected:
    void makeApp(const std::vector<Node>& nodes) {
        // The node list is the folder's complete content, so whatever an earlier case left behind
        // has to go first.
        std::filesystem::remove_all(appDir());
        std::filesystem::create_directories(appDir());
        for (const Node& node : nodes) {
            const std::string full = appDir() + "/" + node.path;
            // Parents are created on the way, so "a/b/prog" needs no folder nodes for "a" and
            // "a/b".
            std::filesystem::create_directories(std::filesystem::path(full).parent_path());
            switch (node.kind) {
                // Write takes a path relative to the temporary root, unlike the other cases, which
                // use the full path.
                case Node::File: root.Write(std::string("apps/") + kAppId + "/" + node.path, node.content); break;
                case Node::Folder: std::filesystem::create_directories(full); break;
                case Node::Link: std::filesystem::create_symlink(node.content, full); break;
                case Node::Fifo: ASSERT_EQ(::mkfifo(full.c_str(), 0644), 0); break;
            }
            // chmod follows links, so without this check a link node would change the mode of its
            // target, which may lie outside the folder.
            if (node.kind != Node::Link) {
                ASSERT_EQ(::chmod(full.c_str(), node.kind == Node::Folder ? 0755 : node.mode), 0);
            }
        }
    }
    // The error text for a candidate that is absent. The extension is added here, so
    // missing("Game") speaks of Game.exe.
    std::string missing(const std::string& base) const {
        return "stat " + appDir() + "/" + base + ".exe: no such file or directory";
    }
};

TEST_F(ExecutableLookupTest, CandidatesThenTheWalkFindTheProgram) {
    holdLauncherRecord();
    // The id is the first candidate tried, so this warning opens the list wherever no file is
    // named after the id.
    const std::string byId = "failed to get app executable by id: " + missing(kAppId);
    // The order under test is the id, the record's name, the generic name Voridored and finally
    // the walk. A fixed name is taken whatever its content, as Tool.exe with "not even a program"
    // shows. The walk looks at the first bytes instead and passes over files under four bytes, so
    // "MZ" and "#!x" lose to the ELF file d.bin.
    const struct {
        const char* name;
        std::string appName;
        std::vector<Node> nodes;
        std::string found;
        std::optional<Lines> warnings;  // absent: as the walk cases before
    } cases[] = {
        {"the name before the generic name", "Tool",
         {file("Voridored.exe", "MZ"), file("Tool.exe", "not even a program")}, "Tool.exe", Lines{byId}},
        {"the id before the name", "Tool", {file(std::string(kAppId) + ".exe", "x"), file("Tool.exe", "MZ")},
         std::string(kAppId) + ".exe", Lines{}},
        {"a folder named like the candidate", "Tool", {folder("Tool.exe"), file("Tool.exe/inner", "MZ"), file("Voridored.exe", "MZ")},
         "Voridored.exe", Lines{byId, "failed to get app executable by name: app executable is a directory"}},
        {"a name that climbs out of the folder", "../Tool", {file("Voridored.exe", "x")}, "Voridored.exe",
         Lines{byId, "failed to get app executable by name: illegal file path: " + root.Sub("apps/Tool.exe")}},
        {"an empty name", "", {file("Voridored.exe", "x")}, "Voridored.exe", Lines{byId}},
        {"the walk in name order", "Game", {file("Engine/x.dll", "MZ lib"), file("Binaries/Game.exe", "MZ game")},
         "Binaries/Game.exe",
         Lines{byId, "failed to get app executable by name: " + missing("Game"),
          "failed to get app executable by generic name: " + missing("Voridored")}},
        {"a library whose folder sorts first", "Game", {file("Game/Game.exe", "MZ game"), file("Bin/x.dll", "MZ lib")},
         "Bin/x.dll", std::nullopt},
        {"files shorter than four bytes", "Game",
         {file("a.bin", "MZ"), file("b.bin", ""), file("c.bin", "#!x"), file("d.bin", kElf)}, "d.bin", std::nullopt},
        {"upper case before lower case", "Game", {file("a.sh", "#!/bin/sh\n"), file("Z.sh", "#!/bin/sh\n")}, "Z.sh", std::nullopt},
        {"a folder's contents right after it", "Game",
         {file("a/z.txt", "data"), file("a/b/prog", kElf), file("b.exe", "MZ")}, "a/b/prog", std::nullopt},
        {"links, pipes and data are passed over", "Game",
         {link("a-link", "../../prog.exe"), fifo("b-pipe"), file("c.txt", "text"), file("d.exe", "MZxx"), file(".version", std::string(12, '\0'))},
         "d.exe", std::nullopt},
    };
    // Both decoys exist on disk, so passing them over is a decision and not a missing file. The
    // a-link node points at prog.exe, and the name "../Tool" resolves to apps/Tool.exe.
    root.Write("prog.exe", "MZ outside the folder");
    root.Write("apps/Tool.exe", "MZ outside the folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeApp(c.nodes);
        serveApp(kAppId, c.appName, {});
        // The warnings compared below must come from this launch alone.
        ctx.Clear();

        auto launched = launcher->LaunchApp(id(kAppId));
        ASSERT_TRUE(launched) << launched.error().Message();
        const auto started = system.StartedProcesses();
        ASSERT_FALSE(started.empty());
        const std::string expected = appDir() + "/" + c.found;
        // The list of started processes grows over the cases, so the last entry belongs to this
        // one.
        EXPECT_EQ(started.back().program, expected);
        EXPECT_TRUE(started.back().args.empty());
        // The working folder is the program's own, not the application's root: Binaries/Game.exe
        // starts in Binaries.
        EXPECT_EQ(started.back().options.workingDir, path::Dir(expected));
        // Shown, as the user would start it; only its streams are quiet.
        EXPECT_FALSE(started.back().options.hidden);
        EXPECT_TRUE(started.back().options.nullStreams);
        // An empty list is still compared and demands that there be no warnings, as in the case
        // with the id. Only an absent list skips the check.
        if (c.warnings) {
            EXPECT_EQ(logs(LogLevel::Warning), *c.warnings);
        }
        // The program gets its owner's execute bit before it starts.
        struct stat info {};
        ASSERT_EQ(::stat(expected.c_str(), &info), 0);
        EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    }
    // Exactly one start per case: a rejected candidate is not started before the next one is
    // tried.
    EXPECT_EQ(system.StartedProcesses().size(), std::size(cases));
}

TEST_F(ExecutableLookupTest, LaunchFailuresSayWhere) {
    holdLauncherRecord();
    serveApp(kAppId, "Game", {});

    // No folder has been made yet. The search ends at the missing directory with a single warning
    // and tries no candidate.
    auto notInstalled = launcher->LaunchApp(id(kAppId));
    ASSERT_FALSE(notInstalled);
    EXPECT_EQ(notInstalled.error().Message(), "failed to get app executable: file does not exist");
    EXPECT_TRUE(IsNotExist(notInstalled.error()));
    EXPECT_EQ(logs(LogLevel::Warning), std::vector<std::string>{"applications directory does not exist: " + appDir()});

    // Now the folder exists but holds only data, so all three fixed names and the walk come up
    // empty.
    makeApp({file("readme.txt", "data"), file(".version", std::string(12, '\0'))});
    ctx.Clear();
    auto noProgram = launcher->LaunchApp(id(kAppId));
    ASSERT_FALSE(noProgram);
    EXPECT_EQ(noProgram.error().Message(), "failed to get app executable: failed to find app executable");
    // One line per candidate in the order tried, then the walk's result, then the same error with
    // the launch's prefix.
    EXPECT_EQ(logs(LogLevel::Error), (std::vector<std::string>{
                                         "failed to get file info: " + missing(kAppId),
                                         "failed to get file info: " + missing("Game"),
                                         "failed to get file info: " + missing("Voridored"),
                                         "failed to find app executable",
                                         "failed to get app executable: failed to find app executable",
                                     }));

    makeApp({file("Game.exe", "MZ")});
    // The program is found this time and the start itself is refused, which gives a different
    // prefix. The attempt is still recorded, hence the count of one at the end.
    system.FailStart(Error("fork/exec " + appDir() + "/Game.exe: exec format error"));
    auto notStarted = launcher->LaunchApp(id(kAppId));
    ASSERT_FALSE(notStarted);
    EXPECT_EQ(notStarted.error().Message(), "failed to start app: fork/exec " + appDir() + "/Game.exe: exec format error");

    // A record the catalogue does not have: the disk is searched all the same, and has nothing.
    server.Set(std::string("/v2/apps/public/") + kOtherAppId, Reply::Text("missing", 404));
    auto unknown = launcher->LaunchApp(id(kOtherAppId));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "failed to get app executable: file does not exist");
    EXPECT_TRUE(IsNotExist(unknown.error()));
    EXPECT_EQ(system.StartedProcesses().size(), 1u) << "only the start that the system refused";
}

TEST_F(ExecutableLookupTest, TheLauncherRecordIsFetchedOnlyWhenAbsent) {
    serveApp(kAppId, "Game", {});
    makeApp({file("Game.exe", "MZ")});
    // The first launch fetches the application's record and then the launcher's. The second finds
    // the launcher's record already held and fetches only the application's again.
    ASSERT_TRUE(launcher->LaunchApp(id(kAppId)));
    ASSERT_TRUE(launcher->LaunchApp(id(kAppId)));
    EXPECT_EQ(ctx.EventNames(), (std::vector<std::string>{"launcher-app", "launcher-metadata", "launcher-app"}));

    // Without the launcher's record (the catalogue does not have it), the search asks ten
    // times, then goes on on disk: an installed application starts without the catalogue.
    Launcher other(system, options("00000000-0000-4000-8000-00000000dead"));
    // This second launcher shares the system and context with the first, so its start is the third
    // in the list. The ten pauses are all its own, since the first launcher's fetches succeeded at
    // once.
    other.OnStartup(ctx);
    auto launched = other.LaunchApp(id(kAppId));
    ASSERT_TRUE(launched) << launched.error().Message();
    EXPECT_EQ(system.Sleeps().size(), 10u);
    EXPECT_EQ(system.StartedProcesses().size(), 3u);
    EXPECT_EQ(system.StartedProcesses().back().program, appDir() + "/Game.exe");
}

TEST_F(ExecutableLookupTest, TheWalkStopsAtTheFirstEntryItCannotRead) {
    holdLauncherRecord();
    serveApp(kAppId, "Game", {});
    const struct {
        const char* name;
        std::vector<Node> nodes;
        // Path of the entry that loses all permissions, relative to the application folder.
        std::string locked;
        // The lines that the walk adds after the three candidates. An unreadable file is reported
        // first by the step that opens it and then by the walk.
        std::vector<std::string> errors;
    } cases[] = {
        {"a folder that cannot be listed", {file("a/inner.exe", "MZ"), file("b.exe", "MZ")}, "a",
         {"failed to walk directory: open " + appDir() + "/a: permission denied",
          "failed to walk directory: open " + appDir() + "/a: permission denied"}},
        {"a file that cannot be opened", {file("a.bin", "MZ"), file("b.exe", "MZ")}, "a.bin",
         {"failed to open file: open " + appDir() + "/a.bin: permission denied",
          "failed to walk directory: open " + appDir() + "/a.bin: permission denied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeApp(c.nodes);
        ASSERT_EQ(::chmod((appDir() + "/" + c.locked).c_str(), 0), 0);
        ctx.Clear();

        Result<void> launched;
        // Root is not held back by permission bits, so the launch has to run as an ordinary user
        // for the locked entry to matter. The result is assigned by reference, out of the
        // callback.
        testing::AsOrdinaryUser([&] { launched = launcher->LaunchApp(id(kAppId)); });
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().Message(), "failed to get app executable: failed to find app executable: open " +
                                                  appDir() + "/" + c.locked + ": permission denied");
        std::vector<std::string> expected = {"failed to get file info: " + missing(kAppId),
                                             "failed to get file info: " + missing("Game"),
                                             "failed to get file info: " + missing("Voridored")};
        // Keeps the order of the log: candidates, then the walk's lines, then the final error with
        // its prefix.
        expected.insert(expected.end(), c.errors.begin(), c.errors.end());
        expected.push_back(launched.error().Message());
        EXPECT_EQ(logs(LogLevel::Error), expected);
        // Gives access back so that a locked folder can be listed and removed when the next case,
        // or the cleanup, deletes it.
        ASSERT_EQ(::chmod((appDir() + "/" + c.locked).c_str(), 0755), 0);
    }
    EXPECT_TRUE(system.StartedProcesses().empty());
}

// Waits until a file named `name` is moved into `folder`, or the deadline passes.
class MoveWatch {
public:
    // Create the watch before the move can happen, since inotify reports only what comes after the
    // watch is added. If it cannot be opened, m_fd stays negative, poll ignores it and Wait
    // returns false at its deadline.
    MoveWatch(const std::string& folder) : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (m_fd >= 0) ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO);
    }
    ~MoveWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Wait(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // A steady clock keeps the deadline unaffected by changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Recomputed on each pass, so that moves of other files do not extend the total wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            // Timeouts and interrupted calls both go back to the deadline check, which alone
            // decides when to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            // Aligned because the bytes are read in place as inotify_event. One read may return
            // several events.
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            // A failed read gives -1, which skips the loop and leads back to poll.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name) return true;
                // Events vary in size: a fixed header followed by len bytes of name, padding
                // included. Stepping by the header alone would land inside the name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
};

TEST_F(ExecutableLookupTest, TheStartedProgramRunsInItsFolderDetachedWithTheLaunchersEnvironment) {
    holdLauncherRecord();
    serveApp(kAppId, "Game", {});
    // Found by the walk in a subfolder, without an execute bit, as archives made on Windows are.
    makeApp({file("bin/run.sh",
                  "#!/bin/sh\n"
                  "in=$(readlink /proc/$$/fd/0)\n"
                  "out=$(readlink /proc/$$/fd/1)\n"
                  "err=$(readlink /proc/$$/fd/2)\n"
                  "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                  "printf '%s\\n' \"$(pwd -P)\" \"$in\" \"$out\" \"$err\" \"$LAUNCHER_LIBRARY_TEST_MARK\" \"$$\" \"$sid\" > launched.tmp\n"
                  "mv launched.tmp launched.txt\n")});
    // Set in the test's own process before the launch, so the program can see it only by
    // inheriting the environment.
    ASSERT_EQ(::setenv("LAUNCHER_LIBRARY_TEST_MARK", "inherited", 1), 0);
    // This test needs a real process, because it checks what the program itself observes and not
    // the recorded start.
    system.StartForReal(true);
    // Has to exist before LaunchApp, or a quick script could finish its move unseen.
    MoveWatch watch(appDir() + "/bin");

    auto launched = launcher->LaunchApp(id(kAppId));
    ASSERT_TRUE(launched) << launched.error().Message();
    // The script writes launched.tmp and then renames it, so once the final name appears its text
    // is complete.
    ASSERT_TRUE(watch.Wait("launched.txt")) << "the program did not write its marker";
    ::unsetenv("LAUNCHER_LIBRARY_TEST_MARK");

    // The reads must follow the order of the script's printf: folder, the three streams, the mark,
    // the process id and the session id, which is field 6 of /proc/<pid>/stat.
    std::istringstream lines(TempDir::Read(appDir() + "/bin/launched.txt"));
    std::string cwd, in, out, err, mark, pid, sid;
    std::getline(lines, cwd);
    std::getline(lines, in);
    std::getline(lines, out);
    std::getline(lines, err);
    std::getline(lines, mark);
    std::getline(lines, pid);
    std::getline(lines, sid);
    // The script prints its folder with links resolved (pwd -P), so the expected path is made
    // canonical too.
    EXPECT_EQ(cwd, std::filesystem::canonical(appDir() + "/bin").string());
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_EQ(mark, "inherited");
    // Without this, two empty strings would satisfy the comparison of session and process id
    // below.
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(sid, pid) << "the program leads a session of its own";
}

}  // namespace
}  // namespace launcher::app::library_test
