// Decodes a realistic page of 100 applications (the answer to the library's first request)
// and compares the time and the allocations with nlohmann's own parse of the same bytes.
// Decode is parse plus mapping, so the ratio is what our mapping costs on top of the parse.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/model.h"

namespace {

// Shared by operator new, which adds to them, and allocationsOf, which reads them. They only grow,
// since freeing subtracts nothing, so a measurement is the difference of two readings.
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_bytes{0};

}  // namespace

// Counting every allocation of the process; the benchmark reads the counters around one call.
void* operator new(std::size_t size) {
    // Relaxed order is enough, because the counters are plain totals and publish no other data
    // between threads.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // takes one byte; g_bytes still counts it as 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// operator new above takes its memory from malloc, so both forms of delete must give it back with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace launcher;
using namespace launcher::model;

// Builds a repeatable id: kind fills bytes 0 to 3 and n bytes 12 to 15, high byte first. Kind
// 0xa0000000 with n = 1 starts with a0 00 00 00 and ends with 00 00 00 01.
Uuid makeId(std::uint32_t kind, std::uint32_t n) {
    Uuid::Bytes bytes{};
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(kind >> (24 - 8 * i));
    // Bytes 6 and 8 carry the version 4 and variant bits of a standard random UUID.
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return Uuid(bytes);
}

// Varies both parts with n: n = 1 gives 1700003607 and 1234567. The product is taken in 64 bits
// and reduced below 1000000000 before the cast, so it cannot overflow the 32-bit argument.
Time makeTime(std::int64_t n) { return Time::FromUnix(1700000000 + n * 3607, static_cast<std::int32_t>(n * 1234567 % 1000000000)); }

File makeFile(std::uint32_t n, const Uuid& owner, const char* type, bool archive) {
    File f;
    f.Id = makeId(0xf11e0000, n);
    f.EntityId = owner;
    f.CreatedAt = makeTime(n);
    f.UpdatedAt = makeTime(n + 1);
    f.Type = type;
    f.Url = fmt::format("https://cdn.example.com/files/{}/{}", f.Id.String(), archive ? "release.zip" : "image.png");
    f.Mime = archive ? "application/zip" : "image/png";
    f.Size = 1000000 + n * 7919;
    f.Version = 1;
    f.Deployment = "production";
    f.Platform = "Win64";
    f.UploadedBy = makeId(0x05e40000, 1);
    // Only images get dimensions; an archive's stay as File constructs them.
    if (!archive) {
        f.Width = 1920;
        f.Height = 1080;
    }
    f.OriginalPath = archive ? "Game" : "images/card.png";
    f.Hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    return f;
}

User makeOwner() {
    User u;
    // The same id that makeFile puts in UploadedBy, so the files appear uploaded by the
    // application's owner.
    u.Id = makeId(0x05e40000, 1);
    u.CreatedAt = makeTime(1);
    u.EntityType = "user";
    u.Name = "Example Studio";
    u.Email = "studio@example.com";
    u.IsActive = true;
    u.Level = 12;
    u.Rank = "creator";
    return u;
}

// Builds application n with its nested lists. Links and releases number their ids from n * 10 with
// fewer than ten each, so neighbouring applications do not share them: the releases of n = 12 use
// 120 to 122.
AppV2 makeApp(std::uint32_t n) {
    AppV2 app;
    app.Id = makeId(0xa0000000, n);
    app.CreatedAt = makeTime(n);
    app.UpdatedAt = makeTime(n + 100);
    app.EntityType = "app";
    app.Public = true;
    app.Views = static_cast<std::int32_t>(n * 31);
    app.Owner = makeOwner();
    app.InitFiles();
    app.Files->Entities.push_back(makeFile(n * 10 + 1, app.Id, "launcher-app-card-image", false));
    app.Files->Entities.push_back(makeFile(n * 10 + 2, app.Id, "launcher-app-background-image", false));
    // Total is set by hand and has to match the number of entities pushed above.
    app.Files->Total = 2;
    app.InitLinks();
    for (std::uint32_t i = 0; i < 2; ++i) {
        app.Links->Entities.push_back(
            Link{{makeId(0x11a40000, n * 10 + i)}, fmt::format("https://example.com/apps/{}/{}", n, i), "Store page"});
    }
    app.Likes = 42;
    app.Dislikes = 1;
    app.Name = fmt::format("Application number {}", n);
    app.Description = "A realistic description of an application in the catalogue, long enough to look like the "
                      "blurbs that publishers write for their store pages, with a second sentence for good measure.";
    // True for 7, 14 and so on up to 98, so 14 of the 100 applications are external.
    app.External = n % 7 == 0;
    SDK sdk;
    sdk.Id = makeId(0x5d000000, 1);
    sdk.CreatedAt = makeTime(2);
    sdk.EntityType = "sdk";
    app.SDK = sdk;
    app.InitReleases();
    for (std::uint32_t r = 0; r < 3; ++r) {
        ReleaseV2 release;
        release.Id = makeId(0x2e1e0000, n * 10 + r);
        release.CreatedAt = makeTime(n + r);
        release.EntityType = "release";
        release.EntityId = app.Id;
        // For n = 12 the three releases get 1.2.12, 2.2.12 and 3.2.12.
        release.Version = fmt::format("{}.{}.{}", 1 + r, n % 10, n);
        release.CodeVersion = release.Version;
        release.ContentVersion = "2024.1";
        release.Name = fmt::format("Release {}", r);
        release.Archive = true;
        release.InitFiles();
        release.Files->Entities.push_back(makeFile(n * 100 + r, release.Id, "release-archive", true));
        release.Files->Total = 1;
        // The release is built anew in each pass, so it can be moved into the list instead of
        // copied with its strings and files.
        app.Releases->Entities.push_back(std::move(release));
    }
    app.Releases->Total = 3;
    return app;
}

// Runs every contestant once per round, in turn, so that a change in the machine's load hits
// all of them alike, and keeps each one's median time per call.
template <size_t N>
std::array<double, N> medianMicros(int rounds, int iterations, const std::array<std::function<void()>, N>& contestants) {
    // Needs at least one round, so that a middle sample exists, and at least one iteration to
    // divide by.
    std::array<std::vector<double>, N> samples;
    for (int r = 0; r < rounds; ++r) {
        for (size_t c = 0; c < N; ++c) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < iterations; ++i) contestants[c]();
            const auto end = std::chrono::steady_clock::now();
            // One sample is the mean of a whole batch, which spreads the cost of reading the clock
            // over its calls.
            samples[c].push_back(std::chrono::duration<double, std::micro>(end - start).count() / iterations);
        }
    }
    std::array<double, N> medians{};
    for (size_t c = 0; c < N; ++c) {
        std::sort(samples[c].begin(), samples[c].end());
        // With 9 rounds this is index 4, the true middle; with an even number, such as 4, it is
        // index 2, the upper of the two middle samples.
        medians[c] = samples[c][samples[c].size() / 2];
    }
    return medians;
}

struct Allocs {
    std::size_t count, bytes;
};

template <class F>
Allocs allocationsOf(F&& f) {
    // The counters cover the whole process, so allocations by other threads during f would be
    // counted too.
    const std::size_t count = g_allocations.load(), bytes = g_bytes.load();
    f();
    return {g_allocations.load() - count, g_bytes.load() - bytes};
}

}  // namespace

int main(int argc, char** argv) {
    // The defaults make 9 * 20 = 180 timed calls per contestant.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 20;

    AppV2ListWrapper page;
    page.Payload.emplace();
    for (std::uint32_t n = 1; n <= 100; ++n) page.Payload->push_back(makeApp(n));
    page.Status = "success";
    const std::string body = Encode(page);

    // Check once that the page decodes to what was written.
    auto check = Decode<AppV2ListWrapper>(body);
    // The contestants below dereference their decoded results without testing them, so a page that
    // fails to decode must end the run here.
    if (!check || *check != page) {
        std::fprintf(stderr, "model_bench: the page does not decode back: %s\n",
                     check ? "values differ" : check.error().Message().c_str());
        return 1;
    }
    // Parsed ahead of the timing, so that the mapping and dump contestants pay only for their own
    // work.
    const nlohmann::json parsedOnce = nlohmann::json::parse(body);

    // Writes to a volatile must be carried out, so the compiler cannot discard the contestants'
    // results as unused.
    volatile std::size_t sink = 0;
    const auto times = medianMicros<5>(rounds, iterations, {
        [&] { sink = sink + nlohmann::json::parse(body).size(); },
        [&] { sink = sink + Decode<AppV2ListWrapper>(body)->Payload->size(); },
        [&] { sink = sink + FromJson<AppV2ListWrapper>(parsedOnce)->Payload->size(); },
        [&] { sink = sink + parsedOnce.dump().size(); },
        [&] { sink = sink + Encode(page).size(); },
    });
    // Names are bound by position and must follow the order of the contestants above.
    const auto [parse, decode, mapping, dump, encode] = times;

    const Allocs parseAllocs = allocationsOf([&] { sink = sink + nlohmann::json::parse(body).size(); });
    const Allocs decodeAllocs = allocationsOf([&] { sink = sink + Decode<AppV2ListWrapper>(body)->Payload->size(); });

    std::printf("page: 100 applications, %zu bytes of JSON\n", body.size());
    std::printf("nlohmann::json::parse      %9.1f us/page\n", parse);
    // This time includes the parse: a ratio of 1.50 means that mapping adds half a parse.
    std::printf("model::Decode              %9.1f us/page  ratio to parse %.2f\n", decode, decode / parse);
    // Measured on its own from parsedOnce, not by subtraction, so parse and mapping need not add
    // up exactly to Decode.
    std::printf("  of which mapping         %9.1f us/page  ratio to parse %.2f\n", mapping, mapping / parse);
    std::printf("nlohmann dump (same doc)   %9.1f us/page\n", dump);
    std::printf("model::Encode              %9.1f us/page  ratio to dump  %.2f\n", encode, encode / dump);
    std::printf("allocations: parse %zu (%zu bytes), Decode %zu (%zu bytes), ratio %.2f (bytes %.2f)\n",
                parseAllocs.count, parseAllocs.bytes, decodeAllocs.count, decodeAllocs.bytes,
                static_cast<double>(decodeAllocs.count) / static_cast<double>(parseAllocs.count),
                static_cast<double>(decodeAllocs.bytes) / static_cast<double>(parseAllocs.bytes));
    return 0;
}
