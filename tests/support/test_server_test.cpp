// Checks the loopback test server with a real client (libcurl), so that tests built on it
// can trust what it sends and what it records.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "fixtures/test_ca.h"
#include "support/test_server.h"

namespace launcher::testing {
namespace {

// Each test scripts paths on its own TestServer and calls fetch(), which makes one blocking GET
// and hands back the curl code, the HTTP status and the body together. The expectations compare
// that result with the script and, in some tests, with the server's request log or the state of a
// gate. Tests that must act while a request is in flight run fetch() on another thread, because it
// returns only once the transfer has ended. By default fetch() trusts the CA of TestCa::Shared(),
// the one a default TestServer's certificate is signed by.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl calls this once per received piece, so the body grows by appending. Returning anything
// but the full byte count would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A failed transfer is reported in code and not as a test failure, so tests can expect one. The
// status stays 0 when no response arrived, and body keeps whatever came before the failure.
Fetched fetch(const std::string& url, const std::string& caFile = TestCa::Shared().CaFile()) {
    Fetched result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // With redirects followed, status and body describe the last response of the chain.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Several tests call fetch() off the main thread, where libcurl must not use signals for its
    // timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    // libcurl keeps only the pointer to this list, so it is freed after the transfer.
    curl_slist* headers = curl_slist_append(nullptr, "X-Test: one");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

TEST(TestServer, AnswersScriptedReplyAndRecordsTheRequestAsSent) {
    TestServer server;
    server.Set("/v2/things/1", Reply::Json(R"({"data":1})", 201));

    // The escaped space tells a raw log from a decoded one: decoding would record "x= a" instead
    // of "x=%20a".
    const Fetched got = fetch(server.Url() + "/v2/things/1?platform=Win64&offset=-1&x=%20a");
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, R"({"data":1})");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v2/things/1");
    EXPECT_EQ(requests[0].query, "platform=Win64&offset=-1&x=%20a");
    EXPECT_EQ(requests[0].Header("x-test"), "one");
    // fetch() sends neither of these two headers, so finding one would mean the log holds more
    // than the client sent.
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_FALSE(requests[0].HasHeader("REMOTE_ADDR"));
}

TEST(TestServer, UnscriptedPathIs404AndLocalhostNameIsCovered) {
    TestServer server;
    const Fetched got = fetch(server.LocalhostUrl() + "/nothing");
    // An HTTP error status still counts as a completed transfer, so CURLE_OK here shows that the
    // certificate was accepted for the name "localhost".
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "not found");
}

TEST(TestServer, CertificateFromAnotherCaIsRefused) {
    // Options holds a plain pointer to this CA, so it is declared before the server and destroyed
    // after it.
    const auto otherCa = TestCa::Create();
    TestServer server(TestServer::Options{.ca = otherCa.get()});
    server.Set("/", Reply::Json("{}"));
    // The same server is fetched twice with only the trusted CA changed, which pins the refusal on
    // the signer.
    EXPECT_EQ(fetch(server.Url() + "/").code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(fetch(server.Url() + "/", otherCa->CaFile()).code, CURLE_OK);
}

TEST(TestServer, SequenceRepeatsItsLastReply) {
    TestServer server;
    server.SetSequence("/s", {Reply::Text("a", 500), Reply::Text("b", 503), Reply::Text("c")});
    // Three replies serve four fetches: the fourth (i = 3) gets "c" with status 200 again.
    const char* bodies[] = {"a", "b", "c", "c"};
    const long statuses[] = {500, 503, 200, 200};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Fetched got = fetch(server.Url() + "/s");
        EXPECT_EQ(got.status, statuses[i]);
        EXPECT_EQ(got.body, bodies[i]);
    }
}

TEST(TestServer, RedirectToAnotherServerAndPlainHttp) {
    // The target starts first because the redirect needs its URL, whose port is known only once it
    // runs.
    TestServer target;
    target.Set("/final", Reply::Text("here"));
    TestServer plain(TestServer::Options{.tls = false});
    plain.Set("/start", Reply::Redirect(target.Url() + "/final"));
    EXPECT_EQ(plain.Url().rfind("http://127.0.0.1:", 0), 0u);

    const Fetched got = fetch(plain.Url() + "/start");
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "here");
    EXPECT_EQ(target.RequestsFor("/final").size(), 1u);
}

TEST(TestServer, GeneratedBodiesArriveWhole) {
    TestServer server;
    // 3145745 bytes: the odd 17 keep the size from being a round multiple of a buffer size.
    constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;
    server.Set("/big", Reply::Large(size));
    Reply chunked = Reply::Large(200000);
    chunked.chunked = true;
    server.Set("/chunked", chunked);

    const Fetched big = fetch(server.Url() + "/big");
    ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of body.
    EXPECT_TRUE(big.body == PatternBody(size));
    const Fetched chunks = fetch(server.Url() + "/chunked");
    ASSERT_EQ(chunks.code, CURLE_OK) << curl_easy_strerror(chunks.code);
    EXPECT_TRUE(chunks.body == PatternBody(200000));
}

TEST(TestServer, BrokenTransfersFailAtTheClient) {
    TestServer server;
    Reply shortBody = Reply::Large(1000);
    // The client is promised 5000 bytes and gets 1000, so it ends 4000 short.
    shortBody.declaredLength = 5000;
    Reply closed = Reply::Large(500000);
    closed.closeAfter = 100000;
    // The copy keeps closeAfter, so "/closed" and "/reset" differ only in how the connection ends.
    Reply reset = closed;
    reset.reset = true;
    Reply dropped = Reply::Json("{}");
    dropped.dropConnection = true;
    Reply droppedReset = dropped;
    droppedReset.reset = true;
    server.Set("/short", shortBody);
    server.Set("/closed", closed);
    server.Set("/reset", reset);
    server.Set("/dropped", dropped);
    server.Set("/dropped-reset", droppedReset);

    const struct {
        const char* path;
        CURLcode code;
    } cases[] = {
        {"/short", CURLE_PARTIAL_FILE},        {"/closed", CURLE_PARTIAL_FILE},
        {"/reset", CURLE_RECV_ERROR},          {"/dropped", CURLE_GOT_NOTHING},
        {"/dropped-reset", CURLE_RECV_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Fetched got = fetch(server.Url() + c.path);
        EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
        // This is only an upper bound, since a reset can discard bytes the client has not read
        // yet.
        EXPECT_LE(got.body.size(), 100000u);
    }
    EXPECT_EQ(fetch(server.Url() + "/short").body, PatternBody(1000));
}

TEST(TestServer, HeldReplyWaitsForItsGate) {
    TestServer server;
    Reply held = Reply::Large(300000);
    held.holdAfter = 1000;
    held.holdGate = std::make_shared<Gate>();
    server.Set("/held", held);

    auto result = std::async(std::launch::async, [&] { return fetch(server.Url() + "/held"); });
    // Waiting for the gate first proves the request is being held; otherwise the check below could
    // pass merely because the client had not started.
    ASSERT_TRUE(held.holdGate->WaitReached());
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    held.holdGate->Open();
    const Fetched got = result.get();
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_TRUE(got.body == PatternBody(300000));
}

TEST(TestServer, StopReleasesHeldRequests) {
    // The gate is created outside the block so that it can be examined after the server is
    // destroyed.
    auto gate = std::make_shared<Gate>();
    std::future<Fetched> result;
    {
        TestServer server;
        Reply held = Reply::Json("{}");
        held.holdBeforeHeaders = gate;
        server.Set("/held", held);
        // The URL is captured by value because the client thread may still run when the server is
        // gone.
        result = std::async(std::launch::async, [url = server.Url()] { return fetch(url + "/held"); });
        ASSERT_TRUE(gate->WaitReached());
        EXPECT_EQ(server.RequestCount(), 1u);
    }
    // The test never opens the gate itself, so only the server's shutdown can have done it.
    EXPECT_TRUE(gate->IsOpen());
    result.get();
}

TEST(TestServer, WaitForRequestsSeesConcurrentClients) {
    TestServer server;
    server.Set("/x", Reply::Json("{}"));
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back([&] { fetch(server.Url() + "/x"); });
    EXPECT_TRUE(server.WaitForRequests(4));
    for (auto& client : clients) client.join();
    EXPECT_EQ(server.RequestsFor("/x").size(), 4u);
    // All four clients have been joined, so a fifth request cannot come and the short wait must
    // run out.
    EXPECT_FALSE(server.WaitForRequests(5, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace launcher::testing
