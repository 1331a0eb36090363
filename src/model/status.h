// The launcher's status block, exchanged with the page under the key "status".
#pragma once

#include <string>

namespace launcher::model {

struct Status {
    bool Downloading = false;
    double Progress = 0;
    bool UpdateAvailable = false;
    bool ShowButtons = false;
    std::string NextVersion;
    std::string Message;
    bool ShowLoader = false;

    bool operator==(const Status&) const = default;
};

}  // namespace launcher::model
