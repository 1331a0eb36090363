// A stand-in for the launcher in the updater's tests: a real program, so that the updater sees
// its executable running. What it does is written at the end of its own file ("MODE=<mode>"),
// so the behaviour travels with the bytes when the updater renames the file into place:
//   confirm  marks the hand-over confirmed in the record beside it, then runs until killed
//   silent   runs until killed without a word
//   exit     ends at once with status 1
// Each start appends "<name> started" to "starts.txt" beside it (name: the text after the
// mode, "MODE=confirm new").
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    std::string exe(self);
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.resize(exe.size() - deleted.size());
    }
    const std::string folder = exe.substr(0, exe.rfind('/'));
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string content = bytes.str();
    const size_t at = content.rfind("MODE=");
    if (at == std::string::npos) return 2;
    std::istringstream trailer(content.substr(at + 5));
    std::string mode, name;
    trailer >> mode >> name;
    std::ofstream(folder + "/starts.txt", std::ios::app) << name << " started\n";
    if (mode == "exit") return 1;
    if (mode == "confirm") {
        std::ifstream recordIn(folder + "/handover.json");
        std::stringstream record;
        record << recordIn.rdbuf();
        std::string text = record.str();
        const std::string from = "\"phase\": \"started\"";
        if (const size_t p = text.find(from); p != std::string::npos) {
            text.replace(p, from.size(), "\"phase\": \"confirmed\"");
            std::ofstream(folder + "/handover.json.tmp") << text;
            std::rename((folder + "/handover.json.tmp").c_str(), (folder + "/handover.json").c_str());
        }
    }
    while (true) ::pause();
}
