#include "platform/system.h"

#include "core/path.h"

namespace launcher::platform {

Result<std::string> GetCurrentDir(System& system) {
    auto exe = system.ExecutablePath();
    if (!exe) return Fail(Error::Wrap("failed to get executable path: ", exe.error()));
    return path::Dir(*exe);
}

}  // namespace launcher::platform
