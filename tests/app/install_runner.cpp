// A launcher that updates one application and ends: the staged-install tests start it with
// LAUNCHER_CRASH_AT set, so that it kills itself at a named step, as a crash or a power cut
// would, and then check what it left on disk.
//
//   install_runner <launcher folder> <catalogue base url> <ca file> <launcher id> <app id>
#include <cstdio>
#include <string>

#include "app/launcher.h"
#include "support/recording_context.h"
#include "support/test_system.h"

int main(int argc, char** argv) {
    using namespace launcher;
    if (argc != 6) {
        std::fprintf(stderr, "usage: install_runner <launcher folder> <base url> <ca file> <launcher id> <app id>\n");
        return 2;
    }
    testing::TestSystem system(std::string(argv[1]) + "/launcher");
    app::LauncherOptions options;
    options.instancePort = 0;
    options.gameClientPort = 0;
    options.catalogue = catalogue::ClientOptions{argv[2], argv[4], argv[3]};
    app::Launcher launcher(system, options);
    testing::RecordingContext ctx;
    launcher.OnStartup(ctx);
    auto updated = launcher.UpdateApp(*Uuid::Parse(argv[5]));
    if (!updated) {
        std::fprintf(stderr, "%s\n", updated.error().Message().c_str());
        return 1;
    }
    return 0;
}
