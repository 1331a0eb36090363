// The self-update's hand-over record: a small journal in the launcher's folder that the
// launcher and the updater share. It names the phase of the hand-over and what belongs to it,
// so that whichever of the two starts next after a kill or a power cut can finish the
// hand-over or roll it back, and so that neither removes files the other still needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace launcher::handover {

// The record's file name in the launcher's folder.
inline constexpr const char* RecordName = "handover.json";

enum class Phase {
    Staged,      // the launcher has downloaded and checked the new executable; the updater runs
    Swapped,     // the new executable is in place, the old one kept beside it
    Started,     // the updater has started the new launcher and waits for its word
    Confirmed,   // the new launcher runs and listens; the updater cleans up
    RolledBack,  // the new launcher did not come up; the old one is back
};

struct Record {
    Phase phase = Phase::Staged;
    std::string newFile;     // the downloaded new executable (in the launcher's ".tmp")
    std::string target;      // the launcher's executable path
    std::string kept;        // where the old executable is kept: always KeptPath(target)
    std::string oldVersion;  // the marker's version before the hand-over
    std::string newVersion;  // the release's version, written to the marker after the swap
    // The SHA-256 digest of the new executable as the launcher checked it ("sha256:" and 64
    // hexadecimal digits). Records of older launchers may lack it.
    std::string digest;
    std::uint64_t size = 0;  // the release file's size in bytes
    // How long the updater waits for the new launcher's word, in milliseconds.
    std::uint64_t confirmTimeoutMs = 20000;
    // After a rollback: the version that failed and why. The restored launcher's first
    // update attempt reports it instead of starting the same update again.
    std::string failedVersion;
    std::string reason;
};

const char* PhaseName(Phase phase);

// Where the old executable is kept during a hand-over: beside it, with ".old" added. Nobody
// takes this path from the record; both sides derive it from the target.
std::string KeptPath(const std::string& target);

// Whether the record's paths are the ones a launcher in this folder writes: the new file and
// the target absolute and inside the folder, and the kept path empty or KeptPath(target).
// A record that fails is not trusted: nothing it names may be touched. The error says which
// path failed and why.
Result<void> CheckPaths(const Record& record, const std::string& folder);

// The record in the folder; nothing when there is none. A record that cannot be read counts
// as an error, so that nothing it names is removed on a guess.
Result<std::optional<Record>> Read(const std::string& folder);

// Replaces the record in one atomic step (a new file flushed to disk, renamed over the old
// one, the folder flushed), so that a power cut leaves either the old record or the new one.
Result<void> Write(const std::string& folder, const Record& record);

// Removes the record; a missing one is fine.
Result<void> Remove(const std::string& folder);

}  // namespace launcher::handover
