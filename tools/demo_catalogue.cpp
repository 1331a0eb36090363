// Demo catalogue: answers the launcher's three catalogue endpoints over HTTPS on 127.0.0.1
// from the bundled sample data, with release archives built at start and a throw-away
// certificate authority made at start. With --offer-launcher it also offers a newer launcher
// release whose file is the given executable, for trying the self-update.
#include <httplib.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/test_ca.h"
#include "fixtures/zip_builder.h"

namespace fs = std::filesystem;
using nlohmann::json;
using launcher::testing::ZipEntry;

namespace {

struct Options {
    int port = 18443;
    fs::path dir = "build/demo";
    fs::path data = fs::path(DEMO_DATA_DIR) / "catalogue.json";
    fs::path offerLauncher;
    std::string offerVersion = "1.1.0";
    // When set, release archives stop half-way until a file named "open" appears here, so
    // that a test can look at the launcher while a download is under way.
    fs::path gate;
    // When set, the file "mode" in this folder switches the catalogue's endpoints (not its
    // files) into a failure, read afresh for every request: a status number ("503") answers
    // every request with that status, "hang" accepts each request and never answers it (until
    // the mode changes), and anything else, or no file, serves as usual.
    fs::path control;
};

struct ServedFile {
    std::string content;
    std::string type;
};

// What the server answers with: the records with every address filled in, and the files by
// their path on this server.
struct Catalogue {
    json data;
    json apps;
    std::string launcherId;
    std::map<std::string, ServedFile> files;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string base64(const std::string& bytes) {
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<size_t>(n));
    return encoded;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Reads the command line; a wrong one ends the program with status 2 and the usage line.
Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "demo catalogue: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") options.port = std::stoi(value());
        else if (arg == "--dir") options.dir = value();
        else if (arg == "--data") options.data = value();
        else if (arg == "--offer-launcher") options.offerLauncher = value();
        else if (arg == "--offer-version") options.offerVersion = value();
        else if (arg == "--gate") options.gate = value();
        else if (arg == "--control") options.control = value();
        else {
            std::cerr << "usage: demo_catalogue [--port N] [--dir DIR] [--data FILE] "
                         "[--offer-launcher EXECUTABLE [--offer-version VERSION]] [--gate DIR] [--control DIR]\n";
            std::exit(2);
        }
    }
    options.dir = fs::absolute(options.dir);
    return options;
}

// Makes a new certificate authority and the server's certificate in dir, where the launcher
// built for the demo finds the CA file.
void makeCertificates(const fs::path& dir) {
    fs::create_directories(dir);
    try {
        launcher::testing::MakeCertificateAuthority(dir.string(), "Launcher demo CA");
    } catch (const std::exception& e) {
        std::cerr << "demo catalogue: " << e.what() << "\n";
        std::exit(1);
    }
}

// A release archive holding "<name>.exe", a shell script that notes its start in
// "started.txt" in its working folder, and a short read-me; returns the archive's bytes.
std::string buildArchive(const fs::path& file, const std::string& name, const std::string& version) {
    fs::create_directories(file.parent_path());
    const std::string script = fmt::format(
        "#!/bin/sh\n# {0} {1}, a demo program.\necho \"{0} {1} started with $# argument(s)\" >> started.txt\n", name,
        version);
    const std::string readme = fmt::format("{} {}\nA demo program of the launcher's demo catalogue.\n", name, version);
    try {
        launcher::testing::WriteZip(file.string(), {ZipEntry::File("docs/", ""),
                                                    ZipEntry::Unix(name + ".exe", 0100755, script),
                                                    ZipEntry::File("docs/README.txt", readme)});
    } catch (const std::exception& e) {
        std::cerr << "demo catalogue: cannot write " << file << ": " << e.what() << "\n";
        std::exit(1);
    }
    return readFile(file);
}

std::string svgPicture(const std::string& title, const std::string& from, const std::string& to, int w, int h) {
    return fmt::format(
        "<svg xmlns='http://www.w3.org/2000/svg' width='{2}' height='{3}' viewBox='0 0 {2} {3}'>"
        "<defs><linearGradient id='g' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='{0}'/>"
        "<stop offset='1' stop-color='{1}'/></linearGradient></defs>"
        "<rect width='{2}' height='{3}' fill='url(#g)'/>"
        "<circle cx='{4}' cy='{5}' r='{6}' fill='white' fill-opacity='0.12'/>"
        "<text x='50%' y='42%' text-anchor='middle' font-family='sans-serif' font-size='{7}' fill='white' "
        "fill-opacity='0.85'>{8}</text></svg>",
        from, to, w, h, w * 3 / 4, h / 4, h / 5, h / 12, title);
}

// Draws the card and background pictures for every application the sample data names.
void drawPictures(std::map<std::string, ServedFile>& files) {
    const std::map<std::string, std::pair<std::string, std::string>> palette = {
        {"starfall", {"#1d2b64", "#f8cdda"}}, {"ember", {"#3a1c71", "#ffaf7b"}}, {"harbor", {"#0f2027", "#2c5364"}}};
    for (const auto& [key, colours] : palette) {
        const std::string title = key == "starfall" ? "Starfall" : key == "ember" ? "Ember Trail" : "Quiet Harbor";
        files["/files/" + key + "-card.svg"] = {svgPicture(title, colours.first, colours.second, 256, 340), "image/svg+xml"};
        files["/files/" + key + "-background.svg"] = {svgPicture(title, colours.first, colours.second, 1280, 720),
                                                      "image/svg+xml"};
    }
}

// Turns each release placeholder "{{RELEASE:key:version:name:description}}" of the sample data
// into a release record whose archive is built now, written under dir/files and served.
void buildReleases(json& data, const fs::path& dir, const std::string& base, std::map<std::string, ServedFile>& files) {
    int releaseNumber = 0;
    for (auto& app : data["apps"]) {
        for (auto& release : app["releases"]["entities"]) {
            if (!release.is_string()) continue;
            std::string placeholder = release.get<std::string>();
            placeholder = placeholder.substr(10, placeholder.size() - 12);  // {{RELEASE:...}}
            std::vector<std::string> parts;
            std::stringstream ss(placeholder);
            for (std::string part; std::getline(ss, part, ':');) parts.push_back(part);
            const std::string& key = parts[0];
            const std::string& version = parts[1];
            const std::string& name = parts[2];
            std::string description = parts[3];
            for (size_t k = 4; k < parts.size(); ++k) description += ":" + parts[k];
            ++releaseNumber;
            const std::string archiveName = fmt::format("{}-{}.zip", key, version);
            const std::string bytes = buildArchive(dir / "files" / archiveName, name, version);
            files["/files/" + archiveName] = {bytes, "application/zip"};
            release = json{
                {"id", fmt::format("b0000000-0000-4000-8000-{:012d}", releaseNumber)},
                {"createdAt", "2026-11-20T10:00:00Z"},
                {"entityType", "release"},
                {"files",
                 {{"entities",
                   {{{"id", fmt::format("c0000000-0000-4000-8000-{:012d}", releaseNumber)},
                     {"createdAt", "2026-11-20T10:00:00Z"},
                     {"type", "release-archive"},
                     {"url", base + "/files/" + archiveName},
                     {"mime", "application/zip"},
                     {"size", bytes.size()},
                     {"platform", "Win64"},
                     {"hash", "sha256:" + sha256(bytes)}}}},
                  {"total", 1}}},
                {"entityId", app["id"]},
                {"version", version},
                {"name", name + " " + version},
                {"description", description},
                {"archive", true},
            };
        }
    }
}

// Puts a launcher release of the given version, whose file is the given executable, first in
// the launcher record's releases, so that a launcher of the demo finds itself outdated.
void offerLauncher(json& launcher, const Options& options, const std::string& base,
                   std::map<std::string, ServedFile>& files) {
    const std::string bytes = readFile(options.offerLauncher);
    if (bytes.empty()) {
        std::cerr << "demo catalogue: cannot read " << options.offerLauncher << "\n";
        std::exit(1);
    }
    const std::string path = "/files/launcher-" + options.offerVersion;
    files[path] = {bytes, "application/octet-stream"};
    json release = {
        {"id", "0d1e2f30-4152-4637-8899-000000000002"},
        {"createdAt", "2026-12-01T09:00:00Z"},
        {"entityType", "release"},
        {"files",
         {{"entities",
           {{{"id", "5a5b5c5d-0000-4000-8000-000000000200"},
             {"createdAt", "2026-12-01T09:00:00Z"},
             {"type", "launcher"},
             {"url", base + path},
             {"size", bytes.size()},
             {"platform", "Win64"},
             {"originalPath", "launcher-" + options.offerVersion},
             {"hash", "sha256:" + sha256(bytes)}}}},
          {"total", 1}}},
        {"entityId", launcher["id"]},
        {"version", options.offerVersion},
        {"name", "Demo Launcher " + options.offerVersion},
        {"archive", false},
    };
    auto& releases = launcher["releases"]["entities"];
    releases.insert(releases.begin(), release);
    launcher["releases"]["total"] = releases.size();
}

// Loads the sample data, builds what it refers to (pictures, release archives, the offered
// launcher) and fills in every address, ready to be served from base.
Catalogue loadCatalogue(const Options& options, const std::string& base) {
    Catalogue catalogue;
    json data = json::parse(readFile(options.data));
    drawPictures(catalogue.files);
    buildReleases(data, options.dir, base, catalogue.files);
    if (!options.offerLauncher.empty()) offerLauncher(data["launcher"], options, base, catalogue.files);

    // Pictures travel inside the records as data addresses, so that the window's web view,
    // which trusts only the system's certificate authorities, can show them.
    std::string text = data.dump();
    for (const auto& [path, file] : catalogue.files) {
        if (file.type != "image/svg+xml") continue;
        replaceAll(text, "{{BASE}}" + path, "data:image/svg+xml;base64," + base64(file.content));
    }
    // Every other address in the sample data points at this server.
    replaceAll(text, "{{BASE}}", base);
    catalogue.data = json::parse(text);
    catalogue.launcherId = catalogue.data["launcher"]["id"];
    catalogue.apps = catalogue.data["apps"];
    catalogue.data["launcher"]["apps"] = {{"entities", catalogue.apps}, {"total", catalogue.apps.size()}};
    return catalogue;
}

json envelope(json data) { return json{{"data", std::move(data)}, {"status", "ok"}}; }

json notFound(const std::string& what) {
    return json{{"data", nullptr}, {"message", what + " not found"}, {"status", "error"}};
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Answers the catalogue's endpoints and its files on 127.0.0.1 until the process is ended;
// returns only when the port cannot be had.
int serve(const Options& options, const std::string& base, const Catalogue& catalogue) {
    const std::string launcherId = catalogue.launcherId;
    const json& apps = catalogue.apps;
    httplib::SSLServer server((options.dir / launcher::testing::kServerCertFileName).c_str(),
                              (options.dir / launcher::testing::kServerKeyFileName).c_str());
    server.Get(R"(/v2/launchers/public/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] != launcherId) return reply(res, 404, notFound("launcher"));
        reply(res, 200, envelope(catalogue.data["launcher"]));
    });
    server.Get(R"(/v2/launchers/public/([^/]+)/apps)", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] != launcherId) return reply(res, 404, notFound("launcher"));
        long long offset = 0, limit = 100;
        try {
            if (req.has_param("offset")) offset = std::stoll(req.get_param_value("offset"));
            if (req.has_param("limit")) limit = std::stoll(req.get_param_value("limit"));
        } catch (const std::exception&) {
            return reply(res, 400, json{{"message", "bad offset or limit"}, {"status", "error"}});
        }
        json page = json::array();
        for (long long i = std::max(0LL, offset); i < static_cast<long long>(apps.size()) && i < offset + limit; ++i) {
            page.push_back(apps[static_cast<size_t>(i)]);
        }
        reply(res, 200, envelope(page));
    });
    server.Get(R"(/v2/apps/public/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        for (const auto& app : apps) {
            if (app["id"] == req.matches[1]) return reply(res, 200, envelope(app));
        }
        reply(res, 404, notFound("app"));
    });
    server.Get(R"(/files/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        auto it = catalogue.files.find(req.path);
        if (it == catalogue.files.end()) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
            return;
        }
        if (options.gate.empty() || it->second.type != "application/zip") {
            res.set_content(it->second.content, it->second.type);
            return;
        }
        const std::string* content = &it->second.content;
        const fs::path gate = options.gate / "open";
        res.set_content_provider(content->size(), it->second.type,
                                 [content, gate](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t half = content->size() / 2;
                                     if (offset >= half) {
                                         while (!fs::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                     }
                                     const size_t end = offset < half ? std::min(half, offset + length) : offset + length;
                                     sink.write(content->data() + offset, end - offset);
                                     return true;
                                 });
    });

    // The failure the control folder asks for, before any endpoint of the catalogue answers.
    if (!options.control.empty()) {
        server.set_pre_routing_handler([&options](const httplib::Request& req, httplib::Response& res) {
            if (req.path.rfind("/v2/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
            const fs::path modeFile = options.control / "mode";
            auto mode = [&] {
                std::string text = readFile(modeFile);
                while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
                return text;
            };
            std::string current = mode();
            while (current == "hang") {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                current = mode();
            }
            if (current.empty() || !std::all_of(current.begin(), current.end(), ::isdigit)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            reply(res, std::stoi(current), json{{"message", "the demo catalogue is switched off"}, {"status", "error"}});
            return httplib::Server::HandlerResponse::Handled;
        });
    }

    // One line per request, so that scripts can tell when the launcher has asked for what.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cout << "request " << req.method << " " << req.path << " " << res.status << std::endl;
    });

    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a
    // second catalogue (with another certificate authority) share the port unnoticed.
    server.set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server.bind_to_port("127.0.0.1", options.port)) {
        std::cerr << "demo catalogue: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    std::cout << "demo catalogue ready: " << base << "/v2 (launcher " << launcherId << ", CA "
              << (options.dir / launcher::testing::kCaFileName).string() << ")" << std::endl;
    server.listen_after_bind();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseArguments(argc, argv);
    makeCertificates(options.dir);
    const std::string base = fmt::format("https://127.0.0.1:{}", options.port);
    const Catalogue catalogue = loadCatalogue(options, base);
    return serve(options, base, catalogue);
}
