/*
 * Keeps one hand-over record as a JSON file in a folder and tests whether the paths it names
 * belong there. Write replaces the file through a temporary one, while Read returns an empty
 * result for a missing file and an error for a damaged one, so callers can tell the two apart.
 * Read does not check the paths: CheckPaths is a separate call that must come before anything acts
 * on them.
 */
#include "handover/record.h"

#include <nlohmann/json.hpp>

#include "core/path.h"
#include "core/quote.h"
#include "platform/file.h"
#include "platform/system.h"

namespace launcher::handover {

namespace {

constexpr std::size_t kMaxRecordSize = 64 * 1024;

struct PhaseText {
    Phase phase;
    const char* text;
};
// These texts are the file format, used by both Write and Read: changing one makes existing
// records unreadable. A phase without a row here would be written as "unknown", which Read
// refuses.
constexpr PhaseText kPhases[] = {
    {Phase::Staged, "staged"},       {Phase::Swapped, "swapped"},        {Phase::Started, "started"},
    {Phase::Confirmed, "confirmed"}, {Phase::RolledBack, "rolled-back"},
};

}  // namespace

const char* PhaseName(Phase phase) {
    for (const auto& p : kPhases) {
        if (p.phase == phase) return p.text;
    }
    return "unknown";
}

std::string KeptPath(const std::string& target) { return target + ".old"; }

Result<void> CheckPaths(const Record& record, const std::string& folder) {
    for (const auto& [name, given] : {std::pair<const char*, const std::string&>{"new file", record.newFile},
                                      std::pair<const char*, const std::string&>{"target", record.target}}) {
        // The containment test gets the cleaned path, while the error quotes the path as recorded.
        if (!platform::IsAbsolutePath(given) || !path::IsWithin(folder, path::Clean(given))) {
            return Fail(Error(std::string("the record's ") + name + " " + Quote(given) + " is not an absolute path inside " +
                              Quote(folder)));
        }
    }
    // Empty is allowed because Read yields it for an absent key. Otherwise the text must match
    // exactly, so another spelling of the same path fails too.
    if (!record.kept.empty() && record.kept != KeptPath(record.target)) {
        return Fail(Error("the record's kept path " + Quote(record.kept) + " is not " + Quote(KeptPath(record.target))));
    }
    return {};
}

Result<std::optional<Record>> Read(const std::string& folder) {
    const std::string file = path::Join({folder, RecordName});
    auto text = platform::ReadFile(file, kMaxRecordSize);
    if (!text) {
        // A missing file is the normal state with no hand-over under way, so it is a success
        // without a value.
        if (IsNotExist(text.error())) return std::optional<Record>();
        return Fail(std::move(text.error()));
    }
    try {
        const nlohmann::json j = nlohmann::json::parse(*text);
        Record r;
        // The one required key: at throws when it is absent, and the handler below turns that into
        // an error.
        const std::string phase = j.at("phase").get<std::string>();
        bool known = false;
        for (const auto& p : kPhases) {
            if (phase == p.text) {
                r.phase = p.phase;
                known = true;
            }
        }
        if (!known) return Fail(Error("unknown hand-over phase " + phase + " in " + file));
        // An absent key takes the default given here, but a value of the wrong type throws and
        // fails the whole read.
        r.newFile = j.value("newFile", "");
        r.target = j.value("target", "");
        r.kept = j.value("kept", "");
        r.oldVersion = j.value("oldVersion", "");
        r.newVersion = j.value("newVersion", "");
        r.digest = j.value("digest", "");
        r.size = j.value("size", std::uint64_t{0});
        // The same default as in Record; the two must be changed together.
        r.confirmTimeoutMs = j.value("confirmTimeoutMs", std::uint64_t{20000});
        r.failedVersion = j.value("failedVersion", "");
        r.reason = j.value("reason", "");
        return std::optional<Record>(std::move(r));
    } catch (const nlohmann::json::exception& e) {
        return Fail(Error("failed to read hand-over record " + file + ": " + e.what()));
    }
}

Result<void> Write(const std::string& folder, const Record& r) {
    const nlohmann::json j = {
        {"phase", PhaseName(r.phase)}, {"newFile", r.newFile},       {"target", r.target},
        {"kept", r.kept},              {"oldVersion", r.oldVersion}, {"newVersion", r.newVersion},
        {"digest", r.digest},          {"size", r.size},             {"confirmTimeoutMs", r.confirmTimeoutMs},
        {"failedVersion", r.failedVersion}, {"reason", r.reason},
    };
    const std::string file = path::Join({folder, RecordName});
    // In the same folder as the record, so the rename does not cross file systems. A leftover from
    // an interrupted write is truncated on opening.
    const std::string temporary = file + ".new";
    auto opened = platform::File::Open(temporary, platform::OpenMode::CreateTruncate(0644));
    if (!opened) return Fail(std::move(opened.error()));
    if (auto written = opened->WriteAll(j.dump(2) + "\n"); !written) return written;
    // The contents must reach the disk before the rename, or a power cut could leave the record's
    // name on incomplete data. A failure up to the rename leaves the old record in place.
    if (auto synced = opened->Sync(); !synced) return synced;
    if (auto closed = opened->Close(); !closed) return closed;
    if (auto renamed = platform::Rename(temporary, file); !renamed) return renamed;
    // An error from here does not mean the old record is still there: the rename has already
    // happened.
    return platform::SyncFolder(folder);
}

Result<void> Remove(const std::string& folder) {
    auto removed = platform::RemoveFile(path::Join({folder, RecordName}));
    // A missing file still goes on to the folder flush, so calling again can complete a removal
    // whose flush failed.
    if (!removed && !IsNotExist(removed.error())) return removed;
    return platform::SyncFolder(folder);
}

}  // namespace launcher::handover
