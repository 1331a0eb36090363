/*
 * Decoding is checked here from both ends: JSON text that must turn into a given tree of records,
 * and JSON text that must be refused with an exact message. Decode takes the text and returns
 * either the value or an error, and FromJson does the same for a document that is already parsed.
 * Failure tables go through DecodeError, which reduces a result to its message, and their rows
 * hold lambdas because the type to decode into differs from row to row. The tests share no state,
 * so they can run in any order. Two of them need launcher.json in the directory named by
 * MODEL_TEST_DATA.
 */
#include <functional>
#include <limits>

#include <pthread.h>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/model.h"
#include "model/fixture.h"

namespace launcher::model {
namespace {

using testing::At;
using testing::DecodeError;
using testing::Id;
using testing::ReadFixture;

// Walks the decoded fixture from the envelope down to files of releases of apps. ASSERT guards the
// pointers, optionals and list sizes that later lines depend on, because going on after a failed
// one would dereference nothing or index past the end. Plain values use EXPECT, so one run reports
// several mismatches.
TEST(JsonReadTest, ReadsTheLauncherFixtureIntoOneOwningTree) {
    auto wrapper = Decode<LauncherV2Wrapper>(ReadFixture("launcher.json"));
    ASSERT_TRUE(wrapper.has_value()) << wrapper.error().Message();
    EXPECT_EQ(wrapper->Message, "ok");
    EXPECT_EQ(wrapper->Status, "success");

    // A reference into the wrapper, not a copy. The wrapper has to stay alive for the rest of the
    // test, as do the release, file and app references taken from it below.
    const LauncherV2& launcher = wrapper->Payload;
    EXPECT_EQ(launcher.GetId(), Id("3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f"));
    EXPECT_EQ(launcher.CreatedAt.Rfc3339(), "2023-03-14T09:26:53.589793Z");
    ASSERT_TRUE(launcher.UpdatedAt.has_value());
    // The offset is kept as seconds east of UTC, so 7200 stands for +02:00. CreatedAt above ends
    // in Z and has no offset to keep.
    EXPECT_EQ(launcher.UpdatedAt->OffsetSeconds(), 7200);
    EXPECT_EQ(launcher.EntityType, "launcher");
    EXPECT_TRUE(launcher.Public);
    EXPECT_EQ(launcher.Views, 1204);
    EXPECT_EQ(launcher.Liked, 1);
    EXPECT_EQ(launcher.Likes, 310);
    EXPECT_EQ(launcher.Dislikes, 4);
    EXPECT_EQ(launcher.Name, "Example Launcher");
    EXPECT_EQ(launcher.Description, "Games of the Example studio");

    ASSERT_TRUE(launcher.Owner);
    EXPECT_EQ(launcher.Owner->Email, "studio@example.com");
    EXPECT_EQ(launcher.Owner->Name, "Example Studio");
    EXPECT_TRUE(launcher.Owner->IsActive);
    EXPECT_EQ(launcher.Owner->Level, 12);
    ASSERT_TRUE(launcher.Owner->DefaultPersona);
    EXPECT_EQ(launcher.Owner->DefaultPersona->Name, "Studio");
    // The persona is held both as a nested record and as a separate id. They are read from
    // different keys, so this checks that the two agree.
    EXPECT_EQ(launcher.Owner->DefaultPersonaId, launcher.Owner->DefaultPersona->Id);
    ASSERT_TRUE(launcher.Owner->Presence);
    EXPECT_EQ(launcher.Owner->Presence->Status, "online");
    EXPECT_EQ(launcher.Owner->Presence->WorldId, Id("a1b2c3d4-0000-4000-8000-0000000000aa"));
    EXPECT_FALSE(launcher.Owner->Presence->ServerId.has_value());

    ASSERT_TRUE(launcher.Links);
    ASSERT_EQ(launcher.Links->Entities.size(), 2u);
    EXPECT_EQ(launcher.Links->Entities[0].Name, "Home");
    // The second link has no name. Absence has to stay visible as an empty optional rather than
    // turn into empty text.
    EXPECT_FALSE(launcher.Links->Entities[1].Name.has_value());
    EXPECT_EQ(launcher.Links->Total, 2u);

    ASSERT_TRUE(launcher.Releases);
    EXPECT_EQ(launcher.Releases->Limit, 1);
    // Total is read from the document and isn't derived from the list: the batch holds one release
    // while Total says 7, as a page of a longer list would.
    EXPECT_EQ(launcher.Releases->Total, 7u);
    ASSERT_EQ(launcher.Releases->Entities.size(), 1u);
    const ReleaseV2& release = launcher.Releases->Entities[0];
    EXPECT_EQ(release.Version, "1.4.2");
    EXPECT_EQ(release.CodeVersion, "1.4.2+b512");
    EXPECT_EQ(release.Name, "Winter update");
    EXPECT_FALSE(release.Description.has_value());
    // Ids tie a child to its parent: the release carries the launcher's id here, and further down
    // the file carries the release's id and the owner's id as its uploader.
    EXPECT_EQ(release.EntityId, launcher.Id);
    ASSERT_TRUE(release.Files);
    ASSERT_EQ(release.Files->Entities.size(), 1u);
    const File& exe = release.Files->Entities[0];
    EXPECT_EQ(exe.Type, kFileTypeLauncher);
    EXPECT_EQ(exe.Platform, kPlatformWin64);
    EXPECT_EQ(exe.Size, 18874368);
    EXPECT_EQ(exe.Version, 3);
    EXPECT_EQ(exe.Deployment, "production");
    EXPECT_EQ(exe.EntityId, release.Id);
    EXPECT_EQ(exe.UploadedBy, launcher.Owner->Id);

    ASSERT_TRUE(launcher.Apps);
    ASSERT_EQ(launcher.Apps->Entities.size(), 2u);
    const AppV2& racer = launcher.Apps->Entities[0];
    EXPECT_EQ(racer.Name, "Sky Racer");
    ASSERT_TRUE(racer.Owner);
    EXPECT_FALSE(racer.Owner->Name.has_value());
    ASSERT_TRUE(racer.Files);
    EXPECT_EQ(racer.Files->Entities[0].Index, 1);
    EXPECT_EQ(racer.Files->Entities[0].Width, 512);
    ASSERT_TRUE(racer.SDK);
    ASSERT_TRUE(racer.SDK->Releases);
    // The sign covers hours and minutes together, so -05:30 is -(18000 + 1800) = -19800 seconds.
    // Applying it to the hours alone would give -16200.
    EXPECT_EQ(racer.SDK->Releases->Entities[0].CreatedAt.OffsetSeconds(), -(5 * 3600 + 30 * 60));
    ASSERT_TRUE(racer.Releases);
    const ReleaseV2& racerRelease = racer.Releases->Entities[0];
    EXPECT_TRUE(racerRelease.Archive);
    // All nine fraction digits survive. A clock kept in microseconds would end in 456000 instead.
    EXPECT_EQ(racerRelease.CreatedAt.Nanos(), 123456789);
    EXPECT_EQ(racerRelease.Files->Entities[0].OriginalPath, "SkyRacer");
    EXPECT_EQ(racerRelease.Files->Entities[0].Size, 734003200);

    const AppV2& garden = launcher.Apps->Entities[1];
    EXPECT_TRUE(garden.External);
    // The second app has no releases at all, so the pointer is empty. That differs from a batch
    // that is present with an empty list.
    EXPECT_FALSE(garden.Releases);
    ASSERT_TRUE(garden.Accessibles);
    EXPECT_EQ(garden.Accessibles->Entities[0].Username, "studio");
    EXPECT_TRUE(garden.Accessibles->Entities[0].CanEdit);
    EXPECT_FALSE(garden.Accessibles->Entities[0].CanDelete);
    EXPECT_EQ(garden.Properties->Entities[0].Value, "puzzle");
    EXPECT_EQ(garden.Likables->Entities[0].Value, -1);
    EXPECT_EQ(garden.Comments->Entities[0].Text, "Lovely");
}

// Decodes, encodes and decodes again. Comparing the trees finds lost or altered values, and
// comparing the two texts finds output that isn't stable from one write to the next.
TEST(JsonReadTest, FixtureSurvivesWriteAndReadWithoutLoss) {
    auto first = Decode<LauncherV2Wrapper>(ReadFixture("launcher.json"));
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    const std::string written = Encode(*first);
    auto second = Decode<LauncherV2Wrapper>(written);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    // The two trees come from separate decodes and own separate nested records, so this holds only
    // if equality compares the records behind the pointers and not their addresses.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(Encode(*second), written);

    // The same tree through nlohmann::json, as the page receives it.
    auto third = FromJson<LauncherV2Wrapper>(ToJson(*first));
    ASSERT_TRUE(third.has_value()) << third.error().Message();
    EXPECT_EQ(*third, *first);
}

// An integer field takes a number only if it is written as an integer and fits the field. The
// message repeats the number as the JSON parser holds it. 18446744073709551616 is one past the
// uint64 maximum, so it is held as a double and printed as 1.8446744073709552e+19, while
// 9223372036854775808 still fits uint64 and keeps its digits. For the same reason 1e2 shows up as
// 100.0 and is refused although its value is whole.
TEST(JsonReadTest, NumbersMustFitTheFieldsWidthAndSign) {
    struct Case {
        const char* name;
        std::function<std::string()> decode;
        const char* message;
    } cases[] = {
        {"int32 above range", [] { return DecodeError<AppV2>(R"({"views":3000000000})"); },
         "cannot decode number 3000000000 into field views of type int32"},
        {"int32 below range", [] { return DecodeError<AppV2>(R"({"views":-2147483649})"); },
         "cannot decode number -2147483649 into field views of type int32"},
        {"int8 above range", [] { return DecodeError<Likable>(R"({"value":200})"); },
         "cannot decode number 200 into field value of type int8"},
        {"int8 below range", [] { return DecodeError<Likable>(R"({"value":-129})"); },
         "cannot decode number -129 into field value of type int8"},
        {"uint64 negative", [] { return DecodeError<FileBatch>(R"({"total":-1})"); },
         "cannot decode number -1 into field total of type uint64"},
        {"uint64 beyond 64 bits", [] { return DecodeError<FileBatch>(R"({"total":18446744073709551616})"); },
         "cannot decode number 1.8446744073709552e+19 into field total of type uint64"},
        {"int64 beyond range", [] { return DecodeError<File>(R"({"size":9223372036854775808})"); },
         "cannot decode number 9223372036854775808 into field size of type int64"},
        {"fraction into an integer", [] { return DecodeError<File>(R"({"size":1.5})"); },
         "cannot decode number 1.5 into field size of type int64"},
        {"exponent into an integer", [] { return DecodeError<AppV2>(R"({"views":1e2})"); },
         "cannot decode number 100.0 into field views of type int32"},
        {"optional int32 above range", [] { return DecodeError<Entity>(R"({"likes":2147483648})"); },
         "cannot decode number 2147483648 into field likes of type int32"},
        {"nested list element", [] {
             // List positions in the path count from zero. The empty first app decodes without
             // complaint, so the error has to name entities[1].
             return DecodeError<LauncherV2Wrapper>(R"({"data":{"apps":{"entities":[{},{"views":3000000000}]}}})");
         },
         "cannot decode number 3000000000 into field data.apps.entities[1].views of type int32"},
    };
    // The trace adds the row's name to a failure report, since the comparison itself sits on one
    // line shared by the whole table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(), c.message);
    }
}

// The counterpart of the range failures above: the last values that still fit. For int8 these are
// -128 and 127, where -129 and 200 are refused.
TEST(JsonReadTest, NumbersAtTheEdgesOfTheirWidthAreTaken) {
    auto likable = Decode<Likable>(R"({"value":-128})");
    ASSERT_TRUE(likable.has_value()) << likable.error().Message();
    EXPECT_EQ(likable->Value, -128);
    likable = Decode<Likable>(R"({"value":127})");
    ASSERT_TRUE(likable.has_value());
    EXPECT_EQ(likable->Value, 127);

    auto app = Decode<AppV2>(R"({"views":2147483647,"likes":-2147483648})");
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    EXPECT_EQ(app->Views, 2147483647);
    EXPECT_EQ(app->Likes, -2147483648);

    // Total is unsigned and takes 2^64 - 1, while offset and limit are signed and take negative
    // values.
    auto batch = Decode<FileBatch>(R"({"total":18446744073709551615,"offset":-9223372036854775808,"limit":-1})");
    ASSERT_TRUE(batch.has_value()) << batch.error().Message();
    EXPECT_EQ(batch->Total, 18446744073709551615u);
    // The minimum comes from numeric_limits because C++ has no negative literals:
    // -9223372036854775808 would negate 9223372036854775808, which doesn't fit in int64.
    EXPECT_EQ(batch->Offset, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(batch->Limit, -1);

    // The integer rule works in one direction. A float64 field accepts a number written without a
    // fraction, so 42 becomes 42.0.
    auto status = Decode<Status>(R"({"progress":42})");
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(status->Progress, 42.0);
}

// No value is converted to another kind: "3" isn't read as a number, nor 1 as true. The message
// quotes the offending value for numbers and gives just the kind for strings, bools, arrays and
// objects. At the top of the document there is no path, so the part about the field drops out and
// only the target type is named.
TEST(JsonReadTest, ValuesOfTheWrongKindFailNamingTheField) {
    struct Case {
        const char* name;
        std::function<std::string()> decode;
        const char* message;
    } cases[] = {
        {"string into int32", [] { return DecodeError<AppV2>(R"({"views":"3"})"); },
         "cannot decode string into field views of type int32"},
        {"number into bool", [] { return DecodeError<AppV2>(R"({"external":1})"); },
         "cannot decode number 1 into field external of type bool"},
        {"bool into text", [] { return DecodeError<AppV2>(R"({"name":true})"); },
         "cannot decode bool into field name of type string"},
        {"array into a record", [] { return DecodeError<AppV2>(R"({"owner":[]})"); },
         "cannot decode array into field owner of type User"},
        {"array into a batch", [] { return DecodeError<AppV2>(R"({"releases":[]})"); },
         "cannot decode array into field releases of type ReleaseV2Batch"},
        {"object into a list", [] { return DecodeError<FileBatch>(R"({"entities":{}})"); },
         "cannot decode object into field entities of type list of File"},
        {"number into a UUID", [] { return DecodeError<Link>(R"({"id":7})"); },
         "cannot decode number 7 into field id of type UUID"},
        {"object into a time", [] { return DecodeError<File>(R"({"createdAt":{}})"); },
         "cannot decode object into field createdAt of type time"},
        {"string into float64", [] { return DecodeError<Status>(R"({"progress":"1"})"); },
         "cannot decode string into field progress of type float64"},
        {"array at the top", [] { return DecodeError<AppV2>("[]"); }, "cannot decode array into AppV2"},
        {"object as the list payload", [] { return DecodeError<AppV2ListWrapper>(R"({"data":{}})"); },
         "cannot decode object into field data of type list of AppV2"},
        {"string as the record payload", [] { return DecodeError<AppV2Wrapper>(R"({"data":"x"})"); },
         "cannot decode string into field data of type AppV2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(), c.message);
    }
}

// These values have the right JSON kind, a string, but their text doesn't parse. The message then
// has two parts, the path of the field and the parser's own reason, as in "field entityId" and
// "invalid UUID length: 4" for the text 1234. Optional ids are held to the same format as required
// ones.
TEST(JsonReadTest, BadUuidAndTimeTextFailWithTheParsersReason) {
    struct Case {
        const char* name;
        std::function<std::string()> decode;
        const char* message;
    } cases[] = {
        {"empty id", [] { return DecodeError<AppV2>(R"({"id":""})"); },
         "cannot decode field id: invalid UUID length: 0"},
        {"short optional id", [] { return DecodeError<ReleaseV2>(R"({"entityId":"1234"})"); },
         "cannot decode field entityId: invalid UUID length: 4"},
        {"bad digit", [] { return DecodeError<File>(R"({"uploadedBy":"6ba7b810-9dad-11d1-80b4-00c04fd430cg"})"); },
         "cannot decode field uploadedBy: invalid UUID format: \"g\" is not a hexadecimal digit"},
        {"time without offset", [] { return DecodeError<AppV2>(R"({"createdAt":"2024-01-01T00:00:00"})"); },
         "cannot decode field createdAt: parsing time \"2024-01-01T00:00:00\": missing UTC offset"},
        {"date only", [] { return DecodeError<User>(R"({"lastSeenAt":"2024-01-01"})"); },
         "cannot decode field lastSeenAt: parsing time \"2024-01-01\": bad day"},
        {"deep in the tree", [] {
             // The path is built through two nested batches, so it has two list positions.
             // Reporting just "id" would leave open which of the records in the tree is bad.
             return DecodeError<AppV2Wrapper>(R"({"data":{"releases":{"entities":[{"files":{"entities":[{"id":"x"}]}}]}}})");
         },
         "cannot decode field data.releases.entities[0].files.entities[0].id: invalid UUID length: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(), c.message);
    }

    // The parser's error stays reachable as the cause.
    auto failed = Decode<AppV2>(R"({"id":""})");
    ASSERT_FALSE(failed.has_value());
    // Stops the test when there is no cause, because the next line dereferences it.
    ASSERT_NE(failed.error().Cause(), nullptr);
    EXPECT_EQ(failed.error().Cause()->Message(), "invalid UUID length: 0");
    EXPECT_TRUE(Is(failed.error(), ErrorCode::InvalidArgument));
}

// Four spellings of one UUID are accepted: hyphenated, 32 bare digits in upper case, braced, and
// with the urn:uuid: prefix. Writing gives the lower-case hyphenated form whichever was read, so
// the expected text is the same for all four.
TEST(JsonReadTest, EveryUuidTextFormIsTakenAndWrittenCanonically) {
    for (const char* form : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B8109DAD11D180B400C04FD430C8",
                             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
        SCOPED_TRACE(form);
        auto link = Decode<Link>(std::string(R"({"id":")") + form + R"(","url":"u","name":"n"})");
        ASSERT_TRUE(link.has_value()) << link.error().Message();
        EXPECT_EQ(Encode(*link), R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","url":"u","name":"n"})");
    }
}

// Input that stops too early gets one fixed message, whether it is blank, ends inside a string or
// breaks off in a literal such as "tru". Other syntax errors keep the JSON library's wording with
// line and column: in {"id" 1} the stray number is the seventh character. Syntax is reported ahead
// of kind, so "[1,2" is called cut off, not an array where a record belongs. 1e999 is valid syntax
// but too large for a double.
TEST(JsonReadTest, BrokenTextFailsAndEmptyTextSaysItEndedUnexpectedly) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {"{", "unexpected end of JSON input"},
        {R"({"data":{"id":"3f2c8a4e)", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
        {"tru", "unexpected end of JSON input"},
        {R"({"id" 1})",
         "invalid JSON: parse error at line 1, column 7: syntax error while parsing object separator - unexpected "
         "number literal; expected ':'"},
        {"{} x",
         "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; last "
         "read: '{} x'; expected end of input"},
        {"{\"name\":\"\xff\"}",
         "invalid JSON: parse error at line 1, column 10: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte; last read: '\"\\xff'"},
        {R"({"size":1e999})", "invalid JSON: number overflow parsing '1e999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = Decode<AppV2Wrapper>(c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Message(), c.message);
    }
}

// When several spellings of a key occur together, the exact one wins wherever it stands. The rows
// put id before ID as well as after it, and the value of id comes out both times.
TEST(JsonReadTest, KeysMatchExactlyFirstThenIgnoringLetterCase) {
    constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
    constexpr const char* kB = "bbbbbbbb-0000-4000-8000-000000000002";
    struct Case {
        std::string text;
        const char* id;
    } cases[] = {
        {fmt::format(R"({{"ID":"{}"}})", kA), kA},
        {fmt::format(R"({{"Id":"{}"}})", kA), kA},
        {fmt::format(R"({{"id":"{}","ID":"{}"}})", kA, kB), kA},
        {fmt::format(R"({{"ID":"{}","id":"{}"}})", kB, kA), kA},
        {fmt::format(R"({{"iD":"{}","Id":"{}","id":"{}"}})", kB, kB, kA), kA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto app = Decode<AppV2>(c.text);
        ASSERT_TRUE(app.has_value()) << app.error().Message();
        EXPECT_EQ(app->Id.String(), c.id);
    }

    // Case folding reaches keys of every length and nested records, but not field names that
    // differ from their keys.
    auto file = Decode<File>(R"({"CREATEDAT":"2024-01-01T00:00:00Z","DeploymentType":"beta","Deployment":"x",)"
                             R"("Index":4,"VARIATION":2,"Url":"u"})");
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->CreatedAt.Rfc3339(), "2024-01-01T00:00:00Z");
    EXPECT_EQ(file->Deployment, "beta");
    EXPECT_EQ(file->Index, 2);
    EXPECT_EQ(file->Url, "u");

    // A folded key is still checked for its kind.
    EXPECT_EQ(DecodeError<AppV2>(R"({"Views":"many"})"), "cannot decode string into field Views of type int32");
}

// A key the record doesn't know is passed over without looking at its value. "entityId":"not a
// uuid" would fail as a UUID if it were read, but an AppV2 has no such key, so decoding goes on
// and still picks up views after the nested object.
TEST(JsonReadTest, UnknownKeysAreSkippedWhateverTheyHold) {
    auto app = Decode<AppV2>(R"({"name":"A","passwordHash":"x","extra":{"deep":[1,{"x":null}]},"views":2,)"
                             R"("entityId":"not a uuid","appId":[],"":0})");
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    EXPECT_EQ(app->Name, "A");
    EXPECT_EQ(app->Views, 2);

    // A user never reads a password hash, whatever the key's case.
    auto user = Decode<User>(R"({"passwordHash":"secret","PasswordHash":"secret","name":"u"})");
    ASSERT_TRUE(user.has_value()) << user.error().Message();
    EXPECT_FALSE(user->PasswordHash.has_value());
}

// Null has two effects. An optional field or owned record becomes absent, while a plain field
// keeps what it had, which in a freshly built record is its zero value: empty text, 0, false or
// the nil UUID. Neither case is an error, even for an id.
TEST(JsonReadTest, NullMakesOptionalsAbsentAndLeavesOtherFieldsAlone) {
    auto launcher = Decode<LauncherV2>(R"({"owner":null,"name":null,"description":"d","views":null,)"
                                       R"("public":null,"updatedAt":null,"likes":null,"releases":null,"id":null})");
    ASSERT_TRUE(launcher.has_value()) << launcher.error().Message();
    EXPECT_FALSE(launcher->Owner);
    EXPECT_EQ(launcher->Name, "");
    EXPECT_EQ(launcher->Description, "d");
    EXPECT_EQ(launcher->Views, 0);
    EXPECT_FALSE(launcher->Public);
    EXPECT_FALSE(launcher->UpdatedAt.has_value());
    EXPECT_FALSE(launcher->Likes.has_value());
    EXPECT_FALSE(launcher->Releases);
    EXPECT_TRUE(launcher->Id.IsNil());

    // A null after a value (a second key of another case) takes the value away again.
    auto app = Decode<AppV2>(R"({"Owner":{"name":"x"},"owner":null})");
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    EXPECT_FALSE(app->Owner);

    auto batch = Decode<FileBatch>(R"({"entities":null,"total":null})");
    ASSERT_TRUE(batch.has_value()) << batch.error().Message();
    EXPECT_TRUE(batch->Entities.empty());
}

// An empty object is valid input and gives the same record as default construction. No key is
// mandatory, so callers that need an id have to test for the nil UUID themselves.
TEST(JsonReadTest, MissingKeysKeepZeroValues) {
    auto release = Decode<ReleaseV2>("{}");
    ASSERT_TRUE(release.has_value()) << release.error().Message();
    EXPECT_EQ(*release, ReleaseV2{});
    EXPECT_TRUE(release->Id.IsNil());
    EXPECT_TRUE(release->CreatedAt.IsZero());
    EXPECT_FALSE(release->Files);

    // A launcher record without "releases" has none, which readers treat like an empty batch.
    auto launcher = Decode<LauncherV2>(R"({"id":"3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f","name":"L"})");
    ASSERT_TRUE(launcher.has_value());
    EXPECT_FALSE(launcher->Releases);
}

// A record payload is a plain member, so a missing one can't be told from a record of zeros, and
// callers have to go by Status. A list payload is optional: a missing or null "data" leaves it
// empty, whereas "data":[] gives a list of size 0.
TEST(JsonReadTest, EnvelopePayloadsByKind) {
    // A record payload without "data" or with "data": null is a record with every field zero.
    for (const char* text : {R"({"status":"error","message":"not found"})", R"({"data":null,"status":"error"})"}) {
        SCOPED_TRACE(text);
        auto wrapper = Decode<AppV2Wrapper>(text);
        ASSERT_TRUE(wrapper.has_value()) << wrapper.error().Message();
        EXPECT_EQ(wrapper->Payload, AppV2{});
        EXPECT_EQ(wrapper->Status, "error");
    }

    // A list payload tells no list from an empty list.
    struct Case {
        const char* text;
        bool present;
        size_t size;
    } cases[] = {
        {R"({"message":"m"})", false, 0},
        {R"({"data":null})", false, 0},
        {R"({"data":[]})", true, 0},
        {R"({"data":[{"name":"a"},{"name":"b"}]})", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto wrapper = Decode<AppV2ListWrapper>(c.text);
        ASSERT_TRUE(wrapper.has_value()) << wrapper.error().Message();
        ASSERT_EQ(wrapper->Payload.has_value(), c.present);
        // The size is compared only for a list that is present, since an empty optional may not be
        // dereferenced.
        if (c.present) {
            EXPECT_EQ(wrapper->Payload->size(), c.size);
        }
    }

    auto list = Decode<AppV2ListWrapper>(R"({"data":[{"name":"a"},{"name":"b"}]})");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list->Payload)[1].Name, "b");
}

TEST(JsonReadTest, DeeplyNestedRecordsFailInsteadOfExhaustingTheStack) {
    // Builds depth owners around an empty object. For a depth of 2 the text is
    // {"owner":{"owner":{}}}.
    const auto nestedOwners = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += R"({"owner":)";
        text += "{}";
        for (int i = 0; i < depth; ++i) text += '}';
        return text;
    };
    auto shallow = Decode<AppV2>(nestedOwners(50));
    ASSERT_TRUE(shallow.has_value()) << shallow.error().Message();
    int depth = 0;
    // Walks through Entity, the part that the app at the top and the users below it have in
    // common, and counts the owners. The innermost {} has none and ends the loop, so 50 wraps give
    // 50.
    for (const Entity* e = &*shallow; e->Owner; e = e->Owner.get()) ++depth;
    EXPECT_EQ(depth, 50);

    auto deep = Decode<AppV2>(nestedOwners(5000));
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().Message().starts_with("cannot decode field owner.owner.owner."));
    EXPECT_TRUE(deep.error().Message().ends_with(": nested deeper than 200 levels"));

    // Deep arrays under an unknown key are skipped without descending into them.
    std::string skipped = R"({"extra":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    // 5000 arrays are far past the limit of 200, so success here shows that depth is counted just
    // for values that are decoded into fields.
    EXPECT_TRUE(Decode<AppV2>(skipped).has_value());
}

// The launcher decodes on threads of its own, and Windows gives a thread 1 MiB of stack: a
// document nested right up to the limit must fit in that, even with the sanitizers' larger
// frames.
TEST(JsonReadTest, NestingUpToTheLimitFitsInASmallThreadStack) {
    std::string text;
    constexpr int kLevels = 49;  // four path levels each: releases, entities, [0], app
    // 49 wraps of four levels make a path of 196 steps, which stays under the limit of 200. The
    // closing loop has to use the same count to keep the text balanced.
    for (int i = 0; i < kLevels; ++i) text += R"({"releases":{"entities":[{"app":)";
    text += "{}";
    for (int i = 0; i < kLevels; ++i) text += "}]}}";

    // A thread's start function gets a single pointer, so the input and the results travel in one
    // struct. It lives on this stack frame and has to outlast the thread, which the join below
    // ensures.
    struct Job {
        const std::string* text;
        bool decoded = false;
        int depth = 0;
    } job{&text};
    // The lambda captures nothing, which lets the unary plus at pthread_create turn it into a
    // plain function pointer. The decoded app is also destroyed in here, so freeing the nested
    // tree has to fit in the small stack as well.
    const auto run = [](void* arg) -> void* {
        auto* job = static_cast<Job*>(arg);
        auto app = Decode<AppV2>(*job->text);
        job->decoded = app.has_value();
        // Starts from null when decoding failed, which leaves the depth at 0. Otherwise each step
        // goes through one release to its app and stops at the innermost app, which has no
        // releases.
        for (const AppV2* a = app ? &*app : nullptr; a && a->Releases && !a->Releases->Entities.empty();
             a = a->Releases->Entities[0].App.get()) {
            ++job->depth;
        }
        return nullptr;
    };
    // Uses pthreads because std::thread offers no way to choose a stack size. The size has to be
    // in the attributes before the thread is created.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, +run, &job), 0);
    // Wait for the thread before reading the job: the join is what makes its results visible here.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.decoded);
    EXPECT_EQ(job.depth, kLevels);

    // One level more crosses the limit.
    const std::string over = R"({"releases":{"entities":[{"app":)" + text + "}]}}";
    // A fiftieth wrap brings the path to 200 steps. The full path would be very long, so only its
    // first 53 characters are compared, up to the second "releases", and the reason is checked at
    // the end of the message.
    EXPECT_EQ(DecodeError<AppV2>(over).substr(0, 53), "cannot decode field releases.entities[0].app.releases");
    EXPECT_TRUE(DecodeError<AppV2>(over).ends_with("nested deeper than 200 levels"));
}

// A document that is already parsed follows the same rules as text and gives the same messages,
// here for a fraction in an int32 field.
TEST(JsonReadTest, FromJsonReadsAParsedDocument) {
    const nlohmann::json document = {{"data", {{"name", "Sky"}, {"views", 3}, {"external", true}}}};
    auto wrapper = FromJson<AppV2Wrapper>(document);
    ASSERT_TRUE(wrapper.has_value()) << wrapper.error().Message();
    EXPECT_EQ(wrapper->Payload.Name, "Sky");
    EXPECT_EQ(wrapper->Payload.Views, 3);
    EXPECT_TRUE(wrapper->Payload.External);

    auto failed = FromJson<AppV2>(nlohmann::json{{"views", -1.5}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "cannot decode number -1.5 into field views of type int32");
}

}  // namespace
}  // namespace launcher::model
