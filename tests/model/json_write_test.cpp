/*
 * The writing direction: records are built in memory and their JSON is compared, either as exact
 * text from Encode or as a document from ToJson and ToOrderedJson. Exact text fixes which fields
 * are left out, how values are spelled and the order of the keys. Where order is the point, keysOf
 * lists the keys of an ordered document. A few tests decode their input first to check what a
 * value looks like after being read and written back.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/fixture.h"
#include "model/model.h"

namespace launcher::model {
namespace {

using testing::At;
using testing::Id;

// How a default-constructed id is written. Ids that aren't optional appear even when nothing has
// set them.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

// Takes ordered_json because it keeps insertion order. A plain nlohmann::json sorts its keys,
// which would hide the order being tested.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Shows which keys survive when nothing is set. Ids and createdAt are written at their zero
// values, absent optionals vanish except for the name of a Link or User, which becomes null, and
// batches drop both an empty list and zero counters. In the envelope an empty list is left out
// just like a missing one, so the difference seen on reading doesn't survive writing. Doubled
// braces in the format strings stand for single ones, and {0} repeats the same id.
TEST(JsonWriteTest, ZeroRecordsWriteOnlyWhatTheirRulesKeep) {
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
    } cases[] = {
        {"AppV2: no description, external false", Encode(AppV2{}),
         fmt::format(R"({{"id":"{}","createdAt":"0001-01-01T00:00:00Z","external":false}})", kNil)},
        {"ReleaseV2", Encode(ReleaseV2{}),
         fmt::format(R"({{"id":"{}","createdAt":"0001-01-01T00:00:00Z","archive":false}})", kNil)},
        {"LauncherV2: name and description always", Encode(LauncherV2{}),
         fmt::format(R"({{"id":"{}","createdAt":"0001-01-01T00:00:00Z","name":"","description":""}})", kNil)},
        {"Link: name null when absent", Encode(Link{}), fmt::format(R"({{"id":"{}","url":"","name":null}})", kNil)},
        {"User: name null when absent", Encode(User{}),
         fmt::format(R"({{"id":"{}","createdAt":"0001-01-01T00:00:00Z","name":null}})", kNil)},
        {"Persona", Encode(Persona{}), fmt::format(R"({{"id":"{}","createdAt":"0001-01-01T00:00:00Z"}})", kNil)},
        {"File: type and url always", Encode(File{}),
         fmt::format(R"({{"id":"{}","createdAt":"0001-01-01T00:00:00Z","type":"","url":""}})", kNil)},
        {"Accessible: timestamps last", Encode(Accessible{}),
         fmt::format(R"({{"id":"{0}","userId":"{0}","isOwner":false,"canView":false,"canEdit":false,)"
                     R"("canDelete":false,"createdAt":"0001-01-01T00:00:00Z"}})",
                     kNil)},
        {"Likable", Encode(Likable{}),
         fmt::format(R"({{"id":"{0}","userId":"{0}","value":0,"createdAt":"0001-01-01T00:00:00Z"}})", kNil)},
        {"Comment", Encode(Comment{}), fmt::format(R"({{"id":"{0}","userId":"{0}","text":""}})", kNil)},
        {"Property", Encode(Property{}), fmt::format(R"({{"id":"{}","type":"","name":"","value":""}})", kNil)},
        {"Presence: nothing at all", Encode(Presence{}), "{}"},
        {"empty Batch", Encode(ReleaseV2Batch{}), "{}"},
        {"empty FileBatch", Encode(FileBatch{}), "{}"},
        {"Status: every key", Encode(Status{}),
         R"({"downloading":false,"progress":0.0,"updateAvailable":false,"showButtons":false,"nextVersion":"",)"
         R"("message":"","showLoader":false})"},
        {"record envelope keeps its data", Encode(AppV2Wrapper{}),
         fmt::format(R"({{"data":{{"id":"{}","createdAt":"0001-01-01T00:00:00Z","external":false}}}})", kNil)},
        {"list envelope without a list", Encode(AppV2ListWrapper{}), "{}"},
        {"list envelope with an empty list", Encode(AppV2ListWrapper{AppV2List{std::vector<AppV2>{}}, "", "ok"}),
         R"({"status":"ok"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

// Fills the optional fields so that their keys show up, then compares the whole sequence. Keys of
// contained records come first and on the same level, with the app's own name, description,
// external, sdk and releases after them.
TEST(JsonWriteTest, KeysFollowFieldOrderWithContainedRecordsFlat) {
    AppV2 app;
    app.Id = Id("e0000000-0000-4000-8000-000000000001");
    app.CreatedAt = At("2024-01-01T00:00:00Z");
    app.UpdatedAt = At("2024-01-02T00:00:00Z");
    app.EntityType = "app";
    app.Public = true;
    app.Views = 1;
    app.Owner = User{};
    // The batch has to be created before its members can be reached through the pointer. The same
    // holds for the other Init calls in this test.
    app.InitAccessibles();
    app.Accessibles->Entities.emplace_back();
    app.InitFiles();
    app.InitLinks();
    app.Links->Limit = 1;
    app.InitProperties();
    app.Properties->Offset = 1;
    app.InitLikables();
    app.Likables->Entities.emplace_back();
    app.InitComments();
    app.Comments->Entities.emplace_back();
    // Zero on purpose: for these optionals presence decides whether the key is written, not the
    // value.
    app.Liked = 0;
    app.Likes = 0;
    app.Dislikes = 0;
    app.Name = "n";
    app.Description = "";
    app.SDK = SDK{};
    app.InitReleases();
    app.Releases->Total = 3;

    const std::vector<std::string> expected = {
        "id",         "createdAt", "updatedAt", "entityType", "public",   "views", "owner",
        "accessibles", "files",    "links",     "properties", "likables", "comments", "liked",
        "likes",      "dislikes",  "name",      "description", "external", "sdk",  "releases"};
    const nlohmann::ordered_json written = ToOrderedJson(app);
    EXPECT_EQ(keysOf(written), expected);
    // Present optional values are written even when they hold zero or empty text.
    EXPECT_EQ(written["liked"], 0);
    EXPECT_EQ(written["description"], "");
    // A present batch without entities is written as an empty object.
    EXPECT_EQ(written["files"], nlohmann::ordered_json::object());
    // The owner was set to an empty User, whose missing name is written as null rather than left
    // out.
    EXPECT_EQ(written["owner"]["name"], nullptr);

    // Some keys differ from the field names: Deployment is written as deploymentType and Index as
    // variation. Url isn't set but still appears, and the zero size and nil uploader appear
    // because they are present.
    File file;
    file.EntityId = Id("c0000000-0000-4000-8000-000000000001");
    file.UpdatedAt = At("2024-01-01T00:00:00Z");
    file.Type = "release";
    file.Mime = "m";
    file.Size = 0;
    file.Version = 1;
    file.Deployment = "d";
    file.Platform = "Win64";
    file.UploadedBy = NilUuid;
    file.Width = 1;
    file.Height = 1;
    file.Index = 1;
    file.OriginalPath = "p";
    file.Hash = "h";
    EXPECT_EQ(keysOf(ToOrderedJson(file)),
              (std::vector<std::string>{"id", "entityId", "createdAt", "updatedAt", "type", "url", "mime", "size",
                                        "version", "deploymentType", "platform", "uploadedBy", "width", "height",
                                        "variation", "originalPath", "hash"}));

    // The braces fill the fields in declaration order. WorldId is written under the key spaceId,
    // and a nil ServerId counts as present, so it is written out too.
    Presence presence{At("2024-01-01T00:00:00Z"), "online", Id("a0000000-0000-4000-8000-000000000001"), NilUuid};
    EXPECT_EQ(Encode(presence),
              R"({"updatedAt":"2024-01-01T00:00:00Z","status":"online","spaceId":"a0000000-0000-4000-8000-000000000001",)"
              R"("serverId":"00000000-0000-0000-0000-000000000000"})");
}

// A time is written with the offset it was read with and isn't converted to UTC. Trailing zeros of
// the fraction are dropped, so .120000000 becomes .12, and a zero offset is written as Z.
TEST(JsonWriteTest, TimesKeepTheirOffsetAndFraction) {
    struct Case {
        const char* read;
        const char* written;
    } cases[] = {
        {"2024-01-02T10:00:00+02:00", "2024-01-02T10:00:00+02:00"},
        {"2024-01-02T10:00:00.120000000Z", "2024-01-02T10:00:00.12Z"},
        {"2024-01-02T10:00:00.000000001-05:30", "2024-01-02T10:00:00.000000001-05:30"},
        {"2024-01-02T10:00:00+00:00", "2024-01-02T10:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        auto stamps = Decode<Timestamps>(fmt::format(R"({{"createdAt":"{}"}})", c.read));
        ASSERT_TRUE(stamps.has_value()) << stamps.error().Message();
        EXPECT_EQ(Encode(*stamps), fmt::format(R"({{"createdAt":"{}"}})", c.written));
    }
}

TEST(JsonWriteTest, BatchesWriteOnlyTheirNonZeroCounters) {
    LinkBatch links;
    // The inner braces fill the contained record that holds the id; the url and name belong to
    // Link itself.
    links.Entities.push_back(Link{{Id("b0000000-0000-4000-8000-000000000001")}, "https://example.com", "Home"});
    links.Total = 1;
    EXPECT_EQ(Encode(links),
              R"({"entities":[{"id":"b0000000-0000-4000-8000-000000000001","url":"https://example.com","name":"Home"}],)"
              R"("total":1})");

    // A counter is left out for being zero, not for being negative, so an offset of -1 is written.
    // The largest uint64 has to come out with all its digits, neither wrapped to -1 nor rounded as
    // a double.
    ReleaseV2Batch counters;
    counters.Offset = -1;
    counters.Limit = 100;
    counters.Total = 18446744073709551615u;
    EXPECT_EQ(Encode(counters), R"({"offset":-1,"limit":100,"total":18446744073709551615})");
}

// A list converted by itself keeps the difference that the envelope drops: no list becomes null
// and an empty one becomes [].
TEST(JsonWriteTest, ListsForThePageKeepAbsentApartFromEmpty) {
    EXPECT_EQ(ToJson(AppV2List{}), nullptr);
    EXPECT_EQ(ToJson(AppV2List{std::vector<AppV2>{}}), nlohmann::json::array());
    AppV2 app;
    app.Name = "a";
    const nlohmann::json one = ToJson(AppV2List{std::vector<AppV2>{app}});
    ASSERT_TRUE(one.is_array());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["name"], "a");
}

// Records turn into JSON values implicitly, so they can stand in a JSON array beside plain strings
// or initialise a document directly. The result has to match an explicit ToJson.
TEST(JsonWriteTest, RecordsConvertWhereNlohmannJsonIsExpected) {
    AppV2 app;
    app.Name = "Sky";
    app.External = true;
    const nlohmann::json values = nlohmann::json::array({app, "message"});
    EXPECT_EQ(values[0], ToJson(app));
    EXPECT_EQ(values[0]["name"], "Sky");
    EXPECT_EQ(values[0]["external"], true);

    const nlohmann::json status = Status{true, 0.5, false, true, "1.2.3", "m", false};
    // 0.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(status["progress"], 0.5);
    EXPECT_EQ(status["nextVersion"], "1.2.3");
}

// The byte 0xff can't occur in UTF-8, and the JSON library's default is to throw on it when
// writing. Here it becomes U+FFFD, the bytes ef bf bd, and the rest of the text is kept. Those
// bytes stand in an ordinary literal between the raw ones because raw strings don't interpret
// escapes.
TEST(JsonWriteTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    Link link;
    link.Url = "https://example.com/\xff";
    link.Name = "ok";
    EXPECT_EQ(Encode(link),
              fmt::format(R"({{"id":"{}","url":"https://example.com/)" "\xef\xbf\xbd" R"(","name":"ok"}})", kNil));
}

TEST(JsonWriteTest, PasswordHashIsNeverWritten) {
    User user;
    user.PasswordHash = "secret";
    user.ApiKey = "key";
    const std::string written = Encode(user);
    // Searches for the value rather than the key, so the hash would be found under any name. The
    // API key below shows that the user's other optional text is still written.
    EXPECT_EQ(written.find("secret"), std::string::npos);
    EXPECT_NE(written.find(R"("apiKey":"key")"), std::string::npos);
}

}  // namespace
}  // namespace launcher::model
