// What launcher.exe's suites share: the loopback origin and the trust anchor that the Windows
// test build's launcher.exe is made for, and the stand-in runtime's transcript
// (standin_webview2.cpp), one JSON object a line.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fixtures/test_ca.h"
#include "support/temp_dir.h"

namespace launcher::testing {

// "https://localhost:<port>", from the catalogue's address https://localhost:<port>/v2 that this
// launcher.exe is built for; empty for another catalogue.
inline std::string LoopbackOrigin() {
    const std::string base = config::ApiBaseUrl;
    const std::string head = "https://localhost:";
    if (!base.starts_with(head) || !base.ends_with("/v2")) return "";
    return base.substr(0, base.size() - 3);
}

// Its port; 0 for another catalogue.
inline int LoopbackPort() {
    const std::string origin = LoopbackOrigin();
    return origin.empty() ? 0 : std::atoi(origin.substr(std::string("https://localhost:").size()).c_str());
}

// Makes the anchor the launcher is built with (LAUNCHER_CA_FILE) the CA of the Linux side's
// servers. (Rewritten rather than copied over: mingw's copy_file refuses to replace a file.)
inline void WriteTrustAnchor() {
    std::ofstream(config::CaFile, std::ios::binary | std::ios::trunc) << TempDir::Read(TestCa::Shared().CaFile());
}

// The transcript's lines; a line that does not parse is a discarded value.
inline std::vector<nlohmann::json> ReadTranscript(const std::string& file) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(TempDir::Read(file));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
}

// The lines of one kind, in order.
inline std::vector<nlohmann::json> OfKind(const std::vector<nlohmann::json>& lines, const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (const auto& line : lines) {
        if (line.is_object() && line.value("kind", "") == kind) found.push_back(line);
    }
    return found;
}

}  // namespace launcher::testing
