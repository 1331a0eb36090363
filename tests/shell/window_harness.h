// What the window tests need around the real window: a private X server (Xvfb), WebKit's
// WebDriver, and a small client of the W3C WebDriver protocol over libcurl.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace launcher::testing {

// A child process that is ended and reaped when the object goes.
class Child {
public:
    Child() = default;
    // Starts program with args and the current environment plus extra "NAME=value" entries.
    // Descriptors without close-on-exec stay open in the child (Xvfb's -displayfd needs that).
    Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
          bool quiet = false) {
        std::vector<std::string> argvStore{program};
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& extra : extraEnv) {
                if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) replaced = true;
            }
            if (!replaced) envStore.push_back(entry);
        }
        envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (quiet) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A group of its own, so that ending it ends what it started (the window's processes).
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawn(&m_pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    Child(Child&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }
    Child& operator=(Child&& other) noexcept {
        Stop();
        m_pid = other.m_pid;
        other.m_pid = -1;
        return *this;
    }
    ~Child() { Stop(); }

    void Stop() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    pid_t Pid() const { return m_pid; }

    // True once the process has ended (it is then reaped).
    bool Exited() {
        if (m_pid <= 0) return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }

private:
    pid_t m_pid = -1;
};

// An X server of the test's own on the first free display; Xvfb reports the number it took
// through -displayfd once it accepts connections, so nothing is guessed or waited out.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        m_child = Child("/usr/bin/Xvfb",
                        {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x900x24", "-nolisten", "tcp"}, {},
                        true);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        m_display = ":" + number;
    }
    const std::string& Display() const { return m_display; }

private:
    Child m_child;
    std::string m_display;
};

inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// Writes an executable script that runs program with the script's arguments and then writes
// the program's exit code (or 128 plus the signal that ended it) to codeFile. WebDriver starts
// the window's program itself, so its exit code is read through such a script.
inline void writeExitRecorder(const std::string& script, const std::string& program, const std::string& codeFile) {
    {
        std::ofstream out(script, std::ios::trunc);
        out << "#!/bin/sh\n\"" << program << "\" \"$@\"\necho $? > \"" << codeFile << ".tmp\"\nmv \"" << codeFile
            << ".tmp\" \"" << codeFile << "\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// Waits for a condition, checking it again and again, until it holds or the deadline passes.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// A W3C WebDriver client for one driver on the loopback interface.
class WebDriver {
public:
    struct Reply {
        long status = 0;
        nlohmann::json body;
    };

    WebDriver() = default;
    explicit WebDriver(int port) : m_base("http://127.0.0.1:" + std::to_string(port)) {}

    Reply Request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                  long timeoutSeconds = 300) const {
        CURL* curl = curl_easy_init();
        std::string response;
        const std::string url = m_base + path;
        const std::string payload = body.is_null() ? std::string() : body.dump();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        Reply reply;
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
            reply.body = nlohmann::json::parse(response, nullptr, false);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return reply;
    }

    bool Ready() const {
        const Reply r = Request("GET", "/status");
        return r.status == 200;
    }

    // Starts a session on the given browser binary; the session id, or empty with the reason.
    std::string NewSession(const std::string& binary, const std::vector<std::string>& args, std::string& reason) {
        const nlohmann::json caps = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
        const Reply r = Request("POST", "/session", caps);
        if (r.status != 200) {
            reason = r.body.is_discarded() ? "no reply" : r.body.dump();
            return {};
        }
        m_session = r.body["value"]["sessionId"].get<std::string>();
        return m_session;
    }

    Reply Session(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const {
        return Request(method, "/session/" + m_session + path, body);
    }

    // Runs an asynchronous script; its last argument is the callback.
    nlohmann::json ExecuteAsync(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) const {
        const Reply r = Session("POST", "/execute/async", {{"script", script}, {"args", args}});
        if (r.status != 200) return {{"webdriverError", r.body}};
        return r.body["value"];
    }

    nlohmann::json Execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) const {
        const Reply r = Session("POST", "/execute/sync", {{"script", script}, {"args", args}});
        if (r.status != 200) return {{"webdriverError", r.body}};
        return r.body["value"];
    }

    // Closes the session's window from a thread of its own. The driver answers only once the
    // program it started has ended, so the caller goes on watching the program meanwhile; the
    // answer is in the future, which gives up after 30 s (status 0) when the program lingers.
    std::future<Reply> CloseWindowInBackground() const {
        const std::string path = "/session/" + m_session + "/window";
        return std::async(std::launch::async, [this, path] { return Request("DELETE", path, nullptr, 30); });
    }

    void EndSession() {
        if (m_session.empty()) return;
        Request("DELETE", "/session/" + m_session);
        m_session.clear();
    }

private:
    std::string m_base;
    std::string m_session;
};

}  // namespace launcher::testing
