// The Linux side of the Windows network suites: runs the loopback HTTPS servers that a Windows
// test program talks to, then runs that program (under Wine) and returns its exit status. The
// program learns where the servers are from its environment:
//
//   LAUNCHER_TEST_HTTPS      https://localhost:<port> of a server with the shared test CA
//   LAUNCHER_TEST_UNTRUSTED  https://localhost:<port> of a server whose CA nobody trusts
//   LAUNCHER_TEST_HTTP       http://localhost:<port>, plain HTTP
//   LAUNCHER_TEST_CA         the shared CA's PEM file, as a Windows path (Wine's Z: drive)
//
// The routes are fixed here, so that each request of the Windows suite has a known answer.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/test_ca.h"
#include "support/test_server.h"

using launcher::testing::Reply;
using launcher::testing::TestCa;
using launcher::testing::TestServer;

namespace {

void script(TestServer& server, const std::string& plainUrl) {
    server.Set("/json", Reply::Json(R"({"ok":true})"));
    server.Set("/missing", Reply::Text("no such thing", 404));
    server.Set("/redirect", Reply::Redirect("/json"));
    server.Set("/redirect-relative/here", Reply::Redirect("../json-again", 307));
    server.Set("/json-again", Reply::Json(R"({"again":true})"));
    server.Set("/redirect-absolute", Reply::Redirect(server.LocalhostUrl() + "/json", 301));
    server.Set("/redirect-to-http", Reply::Redirect(plainUrl + "/json"));
    server.Set("/redirect-loop", Reply::Redirect("/redirect-loop"));
    Reply notModified = Reply::Text("", 304);
    notModified.headers.push_back({"Location", "/json"});
    server.Set("/not-modified", notModified);
    server.Set("/large", Reply::Large(3 * 1024 * 1024 + 17));
    Reply chunked = Reply::Large(200000);
    chunked.chunked = true;
    server.Set("/chunked", chunked);
    Reply shortBody = Reply::Text("0123456789");
    shortBody.declaredLength = 1000;
    server.Set("/short", shortBody);
    Reply held = Reply::Large(4 * 1024 * 1024);
    held.holdAfter = 64 * 1024;
    held.holdGate = std::make_shared<launcher::testing::Gate>();
    server.Set("/held", held);
    server.SetHandler("/headers", [](const launcher::testing::RecordedRequest& request) {
        Reply reply = Reply::Text("x-test=" + request.Header("X-Test") + ";if-none-match=" + request.Header("If-None-Match"), 206);
        reply.headers.push_back({"ETag", "\"v1\""});
        reply.headers.push_back({"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"});
        reply.headers.push_back({"Content-Range", "bytes 0-9/100"});
        return reply;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: windows_test_server PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    TestServer plain(TestServer::Options{.tls = false, .ca = nullptr, .workers = 16});
    plain.Set("/json", Reply::Json(R"({"plain":true})"));
    TestServer https;
    script(https, plain.LocalhostUrl());
    const std::unique_ptr<TestCa> stranger = TestCa::Create();
    TestServer untrusted(TestServer::Options{.tls = true, .ca = stranger.get(), .workers = 4});
    untrusted.Set("/json", Reply::Json(R"({"untrusted":true})"));

    ::setenv("LAUNCHER_TEST_HTTPS", https.LocalhostUrl().c_str(), 1);
    ::setenv("LAUNCHER_TEST_UNTRUSTED", untrusted.LocalhostUrl().c_str(), 1);
    ::setenv("LAUNCHER_TEST_HTTP", plain.LocalhostUrl().c_str(), 1);
    ::setenv("LAUNCHER_TEST_CA", ("Z:" + TestCa::Shared().CaFile()).c_str(), 1);

    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror("exec");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    https.Stop();
    untrusted.Stop();
    plain.Stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
