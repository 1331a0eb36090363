// For the platform's File::WriteAll only: the errno that the test hook of
// SetWriteFaultForTesting asks for at this write to `fd`, or 0. `offsetOf` tells where the
// write starts; it is only asked while a hook is set, so an ordinary write costs one load.
#pragma once

#include <cstdint>
#include <string>

namespace launcher::platform {

int InjectedWriteFault(const std::string& path, int fd, std::uint64_t (*offsetOf)(int fd));

}  // namespace launcher::platform
