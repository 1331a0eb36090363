// The start probe (support/start_probe.cpp), a program that records how it was started, and
// its record read back. A suite that uses it defines LAUNCHER_START_PROBE_EXE as the program's
// path.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace launcher::testing {

inline std::string StartProbeProgram() { return LAUNCHER_START_PROBE_EXE; }

// Names the file that the probes started from now on write into (through the environment that
// started programs inherit), for as long as it lives.
class StartProbeRecord {
public:
    explicit StartProbeRecord(std::string path) : m_path(std::move(path)) { set(m_path.c_str()); }
    ~StartProbeRecord() { set(nullptr); }
    StartProbeRecord(const StartProbeRecord&) = delete;
    StartProbeRecord& operator=(const StartProbeRecord&) = delete;

    // Waits until a probe has written the record (a minute at most): its "name=value" lines,
    // or nothing when no probe wrote one. The record counts once its "args" line is there.
    std::map<std::string, std::string> Wait() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::map<std::string, std::string> fields;
        while (true) {
            fields.clear();
            std::ifstream in(m_path);
            for (std::string line; std::getline(in, line);) {
                const size_t equals = line.find('=');
                if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
            }
            if (fields.contains("args") || std::chrono::steady_clock::now() >= deadline) return fields;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    static void set(const char* value) {
#ifdef _WIN32
        SetEnvironmentVariableA("LAUNCHER_START_PROBE_RECORD", value);
#else
        if (value != nullptr) ::setenv("LAUNCHER_START_PROBE_RECORD", value, 1);
        else ::unsetenv("LAUNCHER_START_PROBE_RECORD");
#endif
    }

    std::string m_path;
};

}  // namespace launcher::testing
