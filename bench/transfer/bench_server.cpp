// A loopback HTTPS server for the download benchmark: GET /bytes/<n> answers with n generated
// bytes and their Content-Length, streamed from one buffer, so the server reads no disk and
// holds no body in memory. It writes its port to the file named by its third argument.
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CERT KEY PORTFILE\n", argv[0]);
        return 2;
    }
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "cannot load the certificate or key\n");
        return 1;
    }

    constexpr size_t kPiece = 256 * 1024;
    auto pattern = std::make_shared<std::vector<char>>(kPiece);
    for (size_t i = 0; i < kPiece; ++i) (*pattern)[i] = static_cast<char>((i * 7 + i / 251) % 251);

    server.Get(R"(/bytes/(\d+))", [pattern](const httplib::Request& req, httplib::Response& res) {
        const size_t size = std::stoull(req.matches[1].str());
        res.set_content_provider(size, "application/octet-stream",
                                 [pattern](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t start = offset % kPiece;
                                     const size_t count = std::min(length, kPiece - start);
                                     return sink.write(pattern->data() + start, count);
                                 });
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    {
        std::ofstream out(std::string(argv[3]) + ".tmp");
        out << port << "\n";
    }
    std::rename((std::string(argv[3]) + ".tmp").c_str(), argv[3]);
    return server.listen_after_bind() ? 0 : 1;
}
