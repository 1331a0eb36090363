// Where a redirect leads and how a refused address is worded: the HTTPS client works both out
// itself, once for every system, so this suite is built for Linux and for Windows alike and
// each row must read the same on both.
#include <string>

#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "net/address.h"
#include "net/client.h"
#include "support/test_server.h"

namespace launcher::net {
namespace {

using testing::Reply;
using testing::TestCa;
using testing::TestServer;

TEST(NetAddress, AReferenceResolvesAsABrowserResolvesIt) {
    const struct {
        const char* base;
        const char* reference;
        const char* expected;
    } cases[] = {
        // The usual references against a base with a path, parameters and a query.
        {"http://a/b/c/d;p?q", "g:h", "g:h"},
        {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
        {"http://a/b/c/d;p?q", "/g", "http://a/g"},
        {"http://a/b/c/d;p?q", "//g", "http://g"},
        {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
        {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
        {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
        {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
        {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
        {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
        {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
        {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
        {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
        {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
        {"http://a/b/c/d;p?q", "..", "http://a/b/"},
        {"http://a/b/c/d;p?q", "../", "http://a/b/"},
        {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
        {"http://a/b/c/d;p?q", "../..", "http://a/"},
        {"http://a/b/c/d;p?q", "../../", "http://a/"},
        {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
        // ".." never climbs above the root; dots inside a segment are no dot segments.
        {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
        {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
        {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
        {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
        {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
        {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
        {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
        {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
        {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
        {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
        // Query and fragment are not path: their slashes and dots stay.
        {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
        {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
        {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
        {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
        // A scheme of its own makes a reference absolute, also the base's scheme.
        {"http://a/b/c/d;p?q", "http:g", "http:g"},
        // The redirects a server of the launcher's sends: with ports, queries and names.
        {"https://127.0.0.1:8443/files/app.zip?x=1", "/moved", "https://127.0.0.1:8443/moved"},
        {"https://127.0.0.1:8443/redirect-relative/here", "../json-again", "https://127.0.0.1:8443/json-again"},
        {"https://127.0.0.1:8443/v2/apps", "//localhost:9443/final?x=1", "https://localhost:9443/final?x=1"},
        {"https://127.0.0.1:8443/v2/apps?platform=Win64", "?page=2", "https://127.0.0.1:8443/v2/apps?page=2"},
        {"https://127.0.0.1:8443", "moved", "https://127.0.0.1:8443/moved"},
        {"https://127.0.0.1:8443/a/b", "HTTPS://Other.example/x", "HTTPS://Other.example/x"},
        {"https://127.0.0.1:8443/a/b", "http://127.0.0.1:8080/file", "http://127.0.0.1:8080/file"},
        // A colon after the first slash does not make a scheme.
        {"https://h/a/b", "c/d:e", "https://h/a/c/d:e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveReference(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    }
}

TEST(NetAddress, TheSchemeIsReadInLowerCaseAndOnlyWhenThereIsOne) {
    const struct {
        const char* address;
        const char* scheme;
    } cases[] = {
        {"https://h/p", "https"},
        {"HTTPS://h/p", "https"},
        {"http://h/p", "http"},
        {"ftp://h/p", "ftp"},
        {"svn+ssh://h/p", "svn+ssh"},
        {"127.0.0.1:8443/p", ""},
        {"h/p", ""},
        {"/p:q", ""},
        {"1a:b", ""},
        {"", ""},
        {"://h/p", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SchemeOf(c.address), c.scheme) << c.address;
    }
    EXPECT_EQ(WithoutFragment("https://h/p?q#frag"), "https://h/p?q");
    EXPECT_EQ(WithoutFragment("https://h/p"), "https://h/p");
}

// Every refusal on the way to an answer names the address that was asked for, whichever hop
// was refused, and says why in the same words on every system.
TEST(NetRedirects, ARefusedHopNamesTheAddressAskedFor) {
    TestServer plain(TestServer::Options{.tls = false});
    TestServer first;
    TestServer second;
    plain.Set("/file", Reply::Text("plain"));
    first.Set("/to-http", Reply::Redirect(plain.Url() + "/file"));
    first.Set("/to-second", Reply::Redirect(second.Url() + "/to-http", 307));
    first.Set("/to-ftp", Reply::Redirect("ftp://127.0.0.1:21/file", 301));
    first.Set("/to-capital-http", Reply::Redirect("HTTP" + plain.Url().substr(4) + "/file", 308));
    first.Set("/to-loop", Reply::Redirect(second.Url() + "/loop"));
    second.Set("/to-http", Reply::Redirect(plain.Url() + "/file", 303));
    second.Set("/loop", Reply::Redirect("/loop"));

    const struct {
        const char* what;
        std::string url;
        RequestStage stage;
        std::string reason;
    } cases[] = {
        {"a plain address", plain.Url() + "/file", RequestStage::Send, "unsupported protocol scheme \"http\""},
        {"a redirect to plain http", first.Url() + "/to-http", RequestStage::Send,
         "unsupported protocol scheme \"http\""},
        {"a second hop to plain http", first.Url() + "/to-second", RequestStage::Send,
         "unsupported protocol scheme \"http\""},
        {"a redirect to ftp", first.Url() + "/to-ftp", RequestStage::Send, "unsupported protocol scheme \"ftp\""},
        {"a redirect to plain http in capitals", first.Url() + "/to-capital-http", RequestStage::Send,
         "unsupported protocol scheme \"http\""},
        {"too many redirects on another server", first.Url() + "/to-loop", RequestStage::Send,
         "Maximum (10) redirects followed"},
    };
    RequestOptions options;
    options.caFile = TestCa::Shared().CaFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto response = Get(c.url, options);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().stage, c.stage);
        EXPECT_EQ(response.error().cause.Message(), "Get \"" + c.url + "\": " + c.reason);
        EXPECT_FALSE(response.error().trustStoreFailed);
    }
    // The plaintext server was never reached; the https hops were each asked.
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_EQ(second.RequestsFor("/to-http").size(), 1u);
    EXPECT_EQ(second.RequestsFor("/loop").size(), 10u);

    // A text without a scheme is no address: the request is not even made.
    auto bare = Get("127.0.0.1:8443/file", options);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().stage, RequestStage::Create);
    EXPECT_EQ(bare.error().cause.Message(), "parse \"127.0.0.1:8443/file\": missing protocol scheme");
}

}  // namespace
}  // namespace launcher::net
