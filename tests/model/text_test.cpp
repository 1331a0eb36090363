/*
 * Pins the exact text that String() gives for the model records, down to separators, tabs and
 * doubled commas. Each test builds a record by hand, sets only the members it is about, and
 * compares the whole text, so a piece that appears, vanishes or moves is noticed. Larger
 * expectations are put together from smaller ones: bareEntity supplies the common beginning, and
 * the text of a nested record is reused inside the text of its holder. The last test ties the fmt
 * formatter to the same String() output.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/fixture.h"
#include "model/model.h"

namespace launcher::model {
namespace {

using testing::At;
using testing::Id;

// The first digits differ so that a mixed-up id is easy to spot in a failure. kA serves for apps,
// launchers and owning entities, kC for releases, kU for users, and kD for the other records, such
// as files and personas.
constexpr const char* kA = "e0000000-0000-4000-8000-000000000001";
constexpr const char* kC = "c0000000-0000-4000-8000-000000000001";
constexpr const char* kD = "d0000000-0000-4000-8000-000000000001";
constexpr const char* kU = "a1b2c3d4-0000-4000-8000-000000000001";

// The entity pieces of a record with only an id and a creation time.
std::string bareEntity(const char* id, const char* created) {
    // No separator stands between the id and createdAt; the records print it that way, so the
    // helper must too. The remaining pieces are fixed at their unset values, so the helper only
    // suits a record whose update time, entity type, public flag and views were left alone.
    return fmt::format("id: {}createdAt: {}, updatedAt: <nil>, \"entityType\": \"\", \"public\": \"false\", "
                       "\"views\": \"0\", ",
                       id, created);
}

TEST(TextTest, BareReleasePrintsEveryAlwaysPieceAndNothingElse) {
    ReleaseV2 release;
    release.Id = Id(kC);
    release.CreatedAt = At("2024-01-01T12:00:00Z");
    release.Version = "1.4.2";
    // Unset members fall into two groups: the entity id and the code version still print, as <nil>
    // or as an empty string, while the name, description, files and app leave no trace.
    EXPECT_EQ(release.String(),
              "id: c0000000-0000-4000-8000-000000000001createdAt: 2024-01-01 12:00:00 +0000 UTC, updatedAt: <nil>, "
              "\"entityType\": \"\", \"public\": \"false\", \"views\": \"0\", \"entityId\": \"<nil>\", "
              "\"version\": \"1.4.2\", \"codeVersion\": \"\", \"contentVersion\": \"\", \"archive\": \"false\", ");
}

TEST(TextTest, ReleaseWithItsArchiveFile) {
    ReleaseV2 release;
    release.Id = Id(kC);
    // The fraction and the offset are both kept: the time prints as 12:00:00.5 +0200 and is not
    // converted to UTC, and with no zone name to show, the offset is printed a second time in its
    // place.
    release.CreatedAt = At("2024-01-01T12:00:00.5+02:00");
    release.UpdatedAt = At("2024-01-02T00:00:00Z");
    release.EntityType = "release";
    release.Public = true;
    release.Views = 7;
    release.EntityId = Id(kA);
    release.Version = "2.0.1";
    release.CodeVersion = "c";
    release.ContentVersion = "k";
    release.Name = "Winter";
    release.Description = "Snow";
    release.Archive = true;
    // Files is absent until this call, so it has to come before the push through release.Files
    // below.
    release.InitFiles();
    File file;
    file.Id = Id(kD);
    file.EntityId = Id(kC);
    file.CreatedAt = At("2024-01-01T12:00:05Z");
    file.Type = "release-archive";
    file.Url = "https://cdn.example.com/a.zip";
    file.Size = 734003200;
    file.Platform = "Win64";
    release.Files->Entities.push_back(file);
    // Total is an ordinary counter that does not follow the list; without this line the text would
    // say 0 beside one file.
    release.Files->Total = 1;

    // The files come before the entity id and version because the pieces common to entities are
    // printed ahead of the release's own.
    EXPECT_EQ(release.String(),
              "id: c0000000-0000-4000-8000-000000000001createdAt: 2024-01-01 12:00:00.5 +0200 +0200, "
              "updatedAt: 2024-01-02 00:00:00 +0000 UTC, \"entityType\": \"release\", \"public\": \"true\", "
              "\"views\": \"7\", \"files\":\n\t{\"offset\": 0, \"limit\": 0, \"total\": 1, [\n{"
              "id: d0000000-0000-4000-8000-000000000001\"entityId\": \"c0000000-0000-4000-8000-000000000001\", "
              "createdAt: 2024-01-01 12:00:05 +0000 UTC, updatedAt: <nil>, type: release-archive, "
              "url: https://cdn.example.com/a.zip, size: 734003200, version: 0, deployment: , platform: Win64, "
              "index: 0, },\n]\n}, \"entityId\": \"e0000000-0000-4000-8000-000000000001\", \"version\": \"2.0.1\", "
              "\"codeVersion\": \"c\", \"contentVersion\": \"k\", \"name\": \"Winter\", \"description\": \"Snow\", "
              "\"archive\": \"true\", ");
}

TEST(TextTest, ReleaseHoldingItsAppWithReleases) {
    ReleaseV2 inner;
    inner.Id = Id("c0000000-0000-4000-8000-000000000002");
    inner.Version = "1.0.0";

    AppV2 app;
    app.Id = Id(kA);
    app.Name = "Sky Racer";
    app.Description = "Clouds";
    app.InitReleases();
    app.Releases->Entities.push_back(inner);
    app.Releases->Total = 1;

    ReleaseV2 release;
    release.Id = Id(kC);
    release.EntityId = Id(kA);
    release.Version = "2.0.1";
    release.App = app;

    const std::string zero = "0001-01-01 00:00:00 +0000 UTC";
    // The expected text is built from the inside out: the inner release, then the app that lists
    // it, then the release that holds the app. Checking each level separately shows where a
    // difference begins.
    const std::string innerText = bareEntity("c0000000-0000-4000-8000-000000000002", zero.c_str()) +
                                  "\"entityId\": \"<nil>\", \"version\": \"1.0.0\", \"codeVersion\": \"\", "
                                  "\"contentVersion\": \"\", \"archive\": \"false\", ";
    EXPECT_EQ(inner.String(), innerText);
    // The run of commas at the end comes from nesting: the inner text ends in a comma, the list
    // adds one after each element, the batch closes with "], ", and the app adds its own separator
    // after the batch.
    const std::string appText = bareEntity(kA, zero.c_str()) +
                                "name: Sky Racer, description: Clouds, external: false, releases:\n\t"
                                "offset: 0, limit: 0, total: 1, entities: [ \n\t\t" +
                                innerText + ", ], , ";
    EXPECT_EQ(app.String(), appText);
    EXPECT_EQ(release.String(), bareEntity(kC, zero.c_str()) +
                                    "\"entityId\": \"e0000000-0000-4000-8000-000000000001\", \"version\": \"2.0.1\", "
                                    "\"codeVersion\": \"\", \"contentVersion\": \"\", \"archive\": \"false\", "
                                    "\"app\": {\n\t" +
                                    appText + "\n}, ");
}

TEST(TextTest, EmptyBatchesPrintTheirCountersAndNothingBetweenTheBrackets) {
    // The braces fill the entities first, then offset, limit and total, so {{}, 5, 10, 15} prints
    // 5, 10 and 15 in that order. FileBatch has a form of its own, with quoted names and a line
    // break inside the brackets, and a negative offset is printed as it is.
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"ReleaseV2Batch", ReleaseV2Batch{}.String(), "offset: 0, limit: 0, total: 0, entities: [ ], "},
        {"LinkBatch", LinkBatch{{}, 5, 10, 15}.String(), "offset: 5, limit: 10, total: 15, entities: [ ], "},
        {"AppV2Batch", AppV2Batch{}.String(), "offset: 0, limit: 0, total: 0, entities: [ ], "},
        {"FileBatch", FileBatch{}.String(), "\"offset\": 0, \"limit\": 0, \"total\": 0, [\n]"},
        {"FileBatch counters", FileBatch{{}, -1, 2, 3}.String(), "\"offset\": -1, \"limit\": 2, \"total\": 3, [\n]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(TextTest, OtherListElementsPrintAsAFieldDump) {
    LinkBatch links;
    // Inside a batch a link is dumped as bare values in member order, with only the id labelled,
    // although Link has a String() with named pieces. An absent name still takes its place as
    // <nil>.
    links.Entities.push_back(Link{{Id("b0000000-0000-4000-8000-000000000001")}, "https://example.com", std::nullopt});
    links.Entities.push_back(Link{{Id("b0000000-0000-4000-8000-000000000002")}, "https://example.com/2", "Home"});
    EXPECT_EQ(links.String(),
              "offset: 0, limit: 0, total: 0, entities: [ "
              "\n\t\t{id: b0000000-0000-4000-8000-000000000001 https://example.com <nil>}, "
              "\n\t\t{id: b0000000-0000-4000-8000-000000000002 https://example.com/2 Home}, ], ");

    CommentBatch comments;
    // The nested braces of the initializer return in the dump: the id and the absent value beside
    // it form an inner group, followed by the user and the text.
    comments.Entities.push_back(Comment{{{Id(kD)}, std::nullopt}, Id(kU), "Nice"});
    EXPECT_EQ(comments.String(),
              "offset: 0, limit: 0, total: 0, entities: [ \n\t\t{{id: d0000000-0000-4000-8000-000000000001 <nil>} "
              "a1b2c3d4-0000-4000-8000-000000000001 Nice}, ], ");

    LikableBatch likes;
    Likable like;
    like.Id = Id(kD);
    like.EntityId = Id(kA);
    like.UserId = Id(kU);
    like.Value = -1;
    like.CreatedAt = At("2023-09-09T09:09:09Z");
    likes.Entities.push_back(like);
    EXPECT_EQ(likes.String(),
              "offset: 0, limit: 0, total: 0, entities: [ \n\t\t{{id: d0000000-0000-4000-8000-000000000001 "
              "e0000000-0000-4000-8000-000000000001} a1b2c3d4-0000-4000-8000-000000000001 -1 "
              "{2023-09-09 09:09:09 +0000 UTC <nil>}}, ], ");

    AppV2Batch apps;
    AppV2 app;
    app.Id = Id(kA);
    app.Name = "Sky";
    // Views and likes get different numbers to mark their positions: 3 follows the public flag,
    // then come eight absent members, then 2. The empty entity type accounts for the two spaces
    // before "false".
    app.Views = 3;
    app.Likes = 2;
    apps.Entities.push_back(app);
    EXPECT_EQ(apps.String(),
              "offset: 0, limit: 0, total: 0, entities: [ \n\t\t{{id: e0000000-0000-4000-8000-000000000001 "
              "{0001-01-01 00:00:00 +0000 UTC <nil>}  false 3 <nil> <nil> <nil> <nil> <nil> <nil> <nil> <nil> 2 <nil>} "
              "Sky <nil> false <nil> <nil>}, ], ");
}

TEST(TextTest, PiecesThatDependOnPresence) {
    Accessible grant;
    grant.Id = Id(kD);
    grant.UserId = Id(kU);
    grant.CanView = true;
    // Kept apart from the beginning because a username, when there is one, is printed between the
    // user id and these pieces.
    const std::string tail = "isOwner: false, canView: true, canEdit: false, canDelete: false, "
                             "createdAt: 0001-01-01 00:00:00 +0000 UTC, updatedAt: <nil>, ";
    EXPECT_EQ(grant.String(), std::string("id: d0000000-0000-4000-8000-000000000001userId: ") + kU + ", " + tail);
    grant.Username = "bob";
    EXPECT_EQ(grant.String(),
              std::string("id: d0000000-0000-4000-8000-000000000001userId: ") + kU + ", username: bob, " + tail);

    User user;
    user.Id = Id(kU);
    // These three are set so that their absence from the expected text means something: a String()
    // that began to print one of them would fail here, and again further down, where the same user
    // is printed with more members set.
    user.ApiKey = "key";
    user.PasswordHash = "hash";
    user.Ip = "10.0.0.1";
    // The missing email leaves no piece at all, whereas the missing name prints as <nil> and the
    // empty rank as nothing after its label.
    const std::string userText = bareEntity(kU, "0001-01-01 00:00:00 +0000 UTC") +
                                 "name: <nil>, isActive: false, isAdmin: false, isMuted: false, isBanned: false, "
                                 "isInternal: false, allowEmails: false, experience: 0, level: 0, rank: , ";
    EXPECT_EQ(user.String(), userText);

    Persona persona;
    persona.Id = Id(kD);
    persona.Name = "Studio";
    EXPECT_EQ(persona.String(),
              "id: d0000000-0000-4000-8000-000000000001, entityType: , public: false, views: 0, name: Studio, ");
    // The owner's full text goes in between the views and the name. Persona keeps its own copy, so
    // the changes made to user below do not reach it.
    persona.Owner = user;
    EXPECT_EQ(persona.String(), "id: d0000000-0000-4000-8000-000000000001, entityType: , public: false, views: 0, "
                                "owner: " + userText + ", name: Studio, ");

    user.Email = "a@b.c";
    user.Name = "Ann";
    user.LastSeenAt = At("2024-01-01T00:00:00Z");
    // A presence with nothing in it still counts as present, so its piece is printed with four
    // <nil> values; its own closing comma and the user's give the ", , " at the end.
    user.Presence = Presence{};
    EXPECT_EQ(user.String(), bareEntity(kU, "0001-01-01 00:00:00 +0000 UTC") +
                                 "email: a@b.c, name: Ann, isActive: false, isAdmin: false, isMuted: false, "
                                 "isBanned: false, isInternal: false, lastSeenAt: 2024-01-01 00:00:00 +0000 UTC, "
                                 "allowEmails: false, experience: 0, level: 0, rank: , presence: updatedAt: <nil>, "
                                 "status: <nil>, worldId: <nil>, serverId: <nil>, , ");
}

TEST(TextTest, NestedPartsOfAnEntityAreWrappedInBraces) {
    LauncherV2 launcher;
    launcher.Id = Id(kA);
    launcher.Name = "L";
    launcher.Description = "D";
    launcher.Owner = User{};
    // Started but empty batches are enough to make their pieces print; the files, never started,
    // do not appear.
    launcher.InitLinks();
    launcher.InitReleases();
    launcher.Likes = 4;  // never printed
    const std::string zero = "0001-01-01 00:00:00 +0000 UTC";
    EXPECT_EQ(launcher.String(),
              bareEntity(kA, zero.c_str()) + "\"owner\":\n\t{" + User{}.String() + "\n}, " +
                  "\"links\":\n\t{offset: 0, limit: 0, total: 0, entities: [ ], \n}, " +
                  "\"name\": \"L\", \"description\": \"D\", " +
                  "\"releases\":\n\t{offset: 0, limit: 0, total: 0, entities: [ ], \n}, ");

    SDK sdk;
    sdk.Id = Id(kD);
    // SDK prints its releases without the quotes and braces that the launcher uses, so the two
    // expectations cannot share a helper for that piece.
    sdk.Releases = ReleaseV2Batch{};
    EXPECT_EQ(sdk.String(), bareEntity(kD, zero.c_str()) + "releases:\n\toffset: 0, limit: 0, total: 0, entities: [ ], , ");
}

TEST(TextTest, SmallRecordsAndTheFormatter) {
    File file;
    file.Id = Id(kD);
    file.Type = "launcher-app-card-image";
    file.Url = "u";
    file.Mime = "image/png";
    file.Version = 2;
    file.Deployment = "prod";
    file.UploadedBy = Id(kU);
    file.Width = 512;
    file.Height = 288;
    file.Index = 1;
    file.OriginalPath = "img/card.png";
    file.Hash = "abc";
    // Size and entity id were not set and are left out, while the platform, also not set, prints
    // as an empty value.
    EXPECT_EQ(file.String(),
              "id: d0000000-0000-4000-8000-000000000001createdAt: 0001-01-01 00:00:00 +0000 UTC, updatedAt: <nil>, "
              "type: launcher-app-card-image, url: u, mime: image/png, version: 2, deployment: prod, platform: , "
              "uploadedBy: a1b2c3d4-0000-4000-8000-000000000001, width: 512, height: 288, index: 1, "
              "path: img/card.png, hash: abc, ");

    Property property{{{Id(kD)}, Id(kA)}, "string", "genre", "puzzle"};
    EXPECT_EQ(property.String(), "id: d0000000-0000-4000-8000-000000000001\"entityId\": "
                                 "\"e0000000-0000-4000-8000-000000000001\", type: string, name: genre, value: puzzle, ");
    // A default link prints its nil id in full as zeros, not as <nil>, which is kept for absent
    // values such as the name.
    EXPECT_EQ(Link{}.String(), "id: 00000000-0000-0000-0000-000000000000url: , name: <nil>, ");
    EXPECT_EQ(Identifier{Id(kA)}.String(), "id: e0000000-0000-4000-8000-000000000001");

    ReleaseV2 release;
    release.Version = "1.0.0";
    // Formatting with {} must give the String() text unchanged, so log messages and direct calls
    // agree; a record and a batch are both tried.
    EXPECT_EQ(fmt::format("installing app release: {}", release), "installing app release: " + release.String());
    EXPECT_EQ(fmt::format("{}", FileBatch{}), FileBatch{}.String());
}

}  // namespace
}  // namespace launcher::model
