/*
 * Checks how the model records behave as values: which offer an id or a fresh release batch, what
 * the Init methods reset, and whether copies are independent. The first group is settled at
 * compile time through concepts, so a changed interface stops the build. The running tests change
 * a copy of a filled record and compare it with the untouched one, so they also lean on the
 * records' equality and on Encode.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "model/fixture.h"
#include "model/model.h"

namespace launcher::model {
namespace {

using testing::Id;

// Asks for GetId on a const record and for exactly a Uuid by value; a GetId that returns a const
// reference would not satisfy it.
template <class T>
concept HasGetId = requires(const T& t) {
    { t.GetId() } -> std::same_as<Uuid>;
};
template <class T>
concept HasInitReleases = requires(T& t) { t.InitReleases(); };

// Which records carry an id, and which can start their releases afresh, is part of their
// interface; check it where the compiler can.
static_assert(HasGetId<Identifier> && HasGetId<EntityTrait> && HasGetId<Entity> && HasGetId<AppV2> &&
              HasGetId<ReleaseV2> && HasGetId<LauncherV2> && HasGetId<SDK> && HasGetId<User> && HasGetId<Persona> &&
              HasGetId<File> && HasGetId<Accessible> && HasGetId<Likable> && HasGetId<Comment> && HasGetId<Link> &&
              HasGetId<Property>);
static_assert(!HasGetId<Timestamps> && !HasGetId<Presence> && !HasGetId<FileBatch> && !HasGetId<AppV2Wrapper> &&
              !HasGetId<Status>);
// SDK is the telling case: it has a Releases member too, yet must not offer InitReleases.
static_assert(HasInitReleases<AppV2> && HasInitReleases<LauncherV2> && !HasInitReleases<SDK> &&
              !HasInitReleases<ReleaseV2>);

TEST(RecordsTest, GetIdReturnsTheId) {
    const Uuid id = Id("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    File file;
    file.Id = id;
    Accessible grant;
    grant.Id = id;
    Link link;
    link.Id = id;
    LauncherV2 launcher;
    launcher.Id = id;
    EXPECT_EQ(file.GetId(), id);
    EXPECT_EQ(grant.GetId(), id);
    EXPECT_EQ(link.GetId(), id);
    EXPECT_EQ(launcher.GetId(), id);
    EXPECT_TRUE(AppV2{}.GetId().IsNil());
}

TEST(RecordsTest, InitMethodsReplaceABatchWithAnEmptyOne) {
    auto full = Decode<ReleaseV2>(R"({
        "accessibles": {"entities": [{"username": "a"}], "total": 1},
        "files": {"entities": [{"type": "release", "url": "u"}], "offset": 3, "limit": 4, "total": 5},
        "links": {"entities": [{"url": "u"}]},
        "properties": {"entities": [{"name": "n"}]},
        "likables": {"entities": [{"value": 1}]},
        "comments": {"entities": [{"text": "t"}], "total": 9}
    })");
    ASSERT_TRUE(full.has_value()) << full.error().Message();

    // Each case calls one Init method and says by hand what it should have done.
    struct Case {
        const char* name;
        std::function<void(ReleaseV2&)> init;
        std::function<void(ReleaseV2&)> expected;
    } cases[] = {
        {"InitAccessibles", [](ReleaseV2& r) { r.InitAccessibles(); },
         [](ReleaseV2& r) { r.Accessibles = AccessibleBatch{}; }},
        {"InitFiles", [](ReleaseV2& r) { r.InitFiles(); }, [](ReleaseV2& r) { r.Files = FileBatch{}; }},
        {"InitLinks", [](ReleaseV2& r) { r.InitLinks(); }, [](ReleaseV2& r) { r.Links = LinkBatch{}; }},
        {"InitProperties", [](ReleaseV2& r) { r.InitProperties(); },
         [](ReleaseV2& r) { r.Properties = PropertyBatch{}; }},
        {"InitLikables", [](ReleaseV2& r) { r.InitLikables(); }, [](ReleaseV2& r) { r.Likables = LikableBatch{}; }},
        {"InitComments", [](ReleaseV2& r) { r.InitComments(); }, [](ReleaseV2& r) { r.Comments = CommentBatch{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseV2 release = *full;
        c.init(release);
        ReleaseV2 expected = *full;
        c.expected(expected);
        // Guards the case itself: if the decoded batch already equalled an empty one, an Init
        // method that did nothing would pass the comparison below.
        ASSERT_NE(expected, *full);
        // Comparing whole records also catches an Init method that touches a batch other than its
        // own.
        EXPECT_EQ(release, expected);
    }
    ReleaseV2 emptied = *full;
    emptied.InitAccessibles();
    // The emptied batch stays present and encodes as {}, its total of 1 gone with its entity,
    // while the other five keep their content, such as offset 3, limit 4 and total 5 in files.
    EXPECT_EQ(Encode(emptied),
              R"({"id":"00000000-0000-0000-0000-000000000000","createdAt":"0001-01-01T00:00:00Z","accessibles":{},)"
              R"("files":{"entities":[{"id":"00000000-0000-0000-0000-000000000000","createdAt":"0001-01-01T00:00:00Z",)"
              R"("type":"release","url":"u"}],"offset":3,"limit":4,"total":5},"links":{"entities":[{"id":)"
              R"("00000000-0000-0000-0000-000000000000","url":"u","name":null}]},"properties":{"entities":[{"id":)"
              R"("00000000-0000-0000-0000-000000000000","type":"","name":"n","value":""}]},"likables":{"entities":)"
              R"([{"id":"00000000-0000-0000-0000-000000000000","userId":"00000000-0000-0000-0000-000000000000",)"
              R"("value":1,"createdAt":"0001-01-01T00:00:00Z"}]},"comments":{"entities":[{"id":)"
              R"("00000000-0000-0000-0000-000000000000","userId":"00000000-0000-0000-0000-000000000000","text":"t"}],)"
              R"("total":9},"archive":false})");

    // The same on records that are not releases, and on a record that had no batch at all.
    AppV2 app;
    app.InitReleases();
    ASSERT_TRUE(app.Releases);
    EXPECT_EQ(*app.Releases, ReleaseV2Batch{});
    // With one release in the batch, the second call must discard it, so InitReleases replaces a
    // present batch and does not merely fill in an absent one.
    app.Releases->Entities.emplace_back();
    app.InitReleases();
    EXPECT_TRUE(app.Releases->Entities.empty());

    LauncherV2 launcher;
    launcher.InitReleases();
    launcher.InitFiles();
    // Only the two batches that were started appear, as {}; those never started, such as links,
    // are left out of the text.
    EXPECT_EQ(Encode(launcher),
              R"({"id":"00000000-0000-0000-0000-000000000000","createdAt":"0001-01-01T00:00:00Z","files":{},)"
              R"("name":"","description":"","releases":{}})");
}

TEST(RecordsTest, CopiesOwnTheirWholeTree) {
    auto decoded = Decode<LauncherV2Wrapper>(testing::ReadFixture("launcher.json"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    const LauncherV2 original = decoded->Payload;

    LauncherV2 copy = original;
    EXPECT_EQ(copy, original);
    // This write goes down through apps, releases and files, so a copy that shared storage at one
    // of those levels would show the change in original too.
    copy.Apps->Entities[0].Releases->Entities[0].Files->Entities[0].Url = "changed";
    copy.Owner->DefaultPersona->Name = "changed";
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.Apps->Entities[0].Releases->Entities[0].Files->Entities[0].Url,
              "https://cdn.example.com/apps/1/2.0.1.zip");
    EXPECT_EQ(original.Owner->DefaultPersona->Name, "Studio");

    LauncherV2 moved = std::move(copy);
    EXPECT_EQ(moved.Owner->DefaultPersona->Name, "changed");

    // Assigning over a present value, and clearing.
    moved.Owner = *original.Owner;
    EXPECT_EQ(moved.Owner->DefaultPersona->Name, "Studio");
    moved.Owner = nullptr;
    EXPECT_FALSE(moved.Owner);
    EXPECT_TRUE(moved.Owner == nullptr);
    EXPECT_TRUE(original.Owner != nullptr);

    Box<User> a;
    Box<User> b;
    EXPECT_EQ(a, b);
    // Boxes compare by content, not by address: after b = a they are equal yet separate, so
    // setting b to "y" leaves a at "x". The swap then gives a "y" and b "x", and the move brings
    // "y" back to b.
    a.emplace().Rank = "x";
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
    b->Rank = "y";
    EXPECT_EQ(a->Rank, "x");
    a.swap(b);
    EXPECT_EQ(a->Rank, "y");
    b = std::move(a);
    EXPECT_EQ(b->Rank, "y");
}

}  // namespace
}  // namespace launcher::model
