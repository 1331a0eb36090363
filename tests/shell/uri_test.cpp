#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/uri.h"

namespace launcher::shell {
namespace {

TEST(SplitUriTest, ReadsSchemeHostAndPath) {
    struct Case {
        const char* uri;
        std::optional<UriParts> want;
    };
    const Case cases[] = {
        {"launcher://app/library", UriParts{"launcher", "app", "/library"}},
        {"launcher://app", UriParts{"launcher", "app", ""}},
        // Scheme and host compare in any letter case; the path keeps its own.
        {"LAUNCHER://App/Assets/App.JS", UriParts{"launcher", "app", "/Assets/App.JS"}},
        {"HTTPS://Example.COM/Docs", UriParts{"https", "example.com", "/Docs"}},
        // Query and fragment play no part, also when they hold slashes, "@" or ":".
        {"https://example.com/docs?x=1&y=/a@b:c#part/2", UriParts{"https", "example.com", "/docs"}},
        {"https://example.com?next=https://other.example/", UriParts{"https", "example.com", ""}},
        {"https://example.com#top", UriParts{"https", "example.com", ""}},
        // User information and ports are not the host.
        {"https://user:secret@example.com:8443/x", UriParts{"https", "example.com", "/x"}},
        {"https://app@evil.example/", UriParts{"https", "evil.example", "/"}},
        {"https://a@b@evil.example/", UriParts{"https", "evil.example", "/"}},
        {"launcher://app:99/x", UriParts{"launcher", "app", "/x"}},
        {"https://example.com:/x", UriParts{"https", "example.com", "/x"}},
        // IPv6 literals, with and without a port.
        {"http://[::1]:8080/x", UriParts{"http", "::1", "/x"}},
        {"http://[FE80::1]/", UriParts{"http", "fe80::1", "/"}},
        // Addresses without a host.
        {"file:///etc/hostname", UriParts{"file", "", "/etc/hostname"}},
        {"https:///no-host", UriParts{"https", "", "/no-host"}},
        {"file:/etc/hostname", UriParts{"file", "", "/etc/hostname"}},
        {"mailto:someone@example.com", UriParts{"mailto", "", "someone@example.com"}},
        {"javascript:void(0)", UriParts{"javascript", "", "void(0)"}},
        {"about:blank", UriParts{"about", "", "blank"}},
        {"x-my.scheme+1://host/", UriParts{"x-my.scheme+1", "host", "/"}},
        // Escapes are decoded in the host and the path.
        {"launcher://app/assets/a%20b.js", UriParts{"launcher", "app", "/assets/a b.js"}},
        {"launcher://%41pp/%2Fx", UriParts{"launcher", "app", "//x"}},
        // Not absolute addresses.
        {"", std::nullopt},
        {"/library", std::nullopt},
        {"library", std::nullopt},
        {"//example.com/x", std::nullopt},
        {":x", std::nullopt},
        {"1http://example.com/", std::nullopt},
        {"ht tp://example.com/", std::nullopt},
        {"http_s://example.com/", std::nullopt},
        {"https://example.com/a b", std::nullopt},
        {"https://example.com/\t", std::nullopt},
        {"http://[::1/x", std::nullopt},
        {"http://[::1]x/", std::nullopt},
        {"https://example.com:80a/", std::nullopt},
        {"https://example.com:-1/", std::nullopt},
        {"launcher://app/a%2", std::nullopt},
        {"launcher://app/a%zz", std::nullopt},
        {"launcher://app/a%00b", std::nullopt},
        {"launcher://a%g0/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto got = SplitUri(c.uri);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->scheme, c.want->scheme);
        EXPECT_EQ(got->host, c.want->host);
        EXPECT_EQ(got->path, c.want->path);
    }
}

}  // namespace
}  // namespace launcher::shell
