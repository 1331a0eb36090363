// The control channel between the Windows build's test servers and the native loopback
// servers behind them. A Windows test program under Wine cannot run the OpenSSL-based
// TestServer itself, so its TestServer (remote_test_server_windows.cpp) asks the native
// windows_test_server to run one: each call is one loopback TCP connection that carries one
// request and one answer, each a CBOR document after its length (4 bytes, little-endian).
//
// The requests, by "op":
//   server {tls, ca, workers, port}      -> {id, port}   ca 0: the shared CA, else a "ca" id;
//                                                        port 0: the system's choice
//   set {id, path, replies}              -> {}
//   requests {id, path?}                 -> {requests}
//   count {id}                           -> {count}
//   wait-requests {id, count, ms}        -> {ok}
//   wait-clients-read {id, ms}           -> {ok}
//   clear {id} / stop {id} / drop {id}   -> {}
//   gate-open {gate}                     -> {}
//   gate-wait {gate, ms}                 -> {ok}
//   gate-count {gate}                    -> {count}
//   ca {}                                -> {id, file}   a CA of its own; file as a Windows path
//   ca-drop {id}                         -> {}
// Gates travel as numbers that the Windows side chooses; the native side makes a gate the
// first time it sees a number. An answer {"error": text} reports a request that failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace launcher::testing::remote {

// The environment variable that carries the control channel's port to the Windows program.
inline constexpr const char* kControlPortVariable = "LAUNCHER_TEST_CONTROL";

inline nlohmann::json BytesJson(const std::string& bytes) {
    return nlohmann::json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

inline std::string JsonBytes(const nlohmann::json& value) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

template <typename T>
void putOptional(nlohmann::json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

template <typename T>
std::optional<T> getOptional(const nlohmann::json& in, const char* key) {
    if (!in.contains(key)) return std::nullopt;
    return in.at(key).get<T>();
}

// `gateId` names a gate for the other side (the Windows side numbers its gates).
inline nlohmann::json ReplyJson(const Reply& reply, const std::function<std::int64_t(const std::shared_ptr<Gate>&)>& gateId) {
    nlohmann::json out = {{"status", reply.status},        {"headers", reply.headers},
                          {"contentType", reply.contentType}, {"body", BytesJson(reply.body)},
                          {"chunked", reply.chunked},      {"reset", reply.reset},
                          {"dropConnection", reply.dropConnection}, {"ignoreRanges", reply.ignoreRanges}};
    putOptional(out, "generatedSize", reply.generatedSize);
    putOptional(out, "declaredLength", reply.declaredLength);
    putOptional(out, "closeAfter", reply.closeAfter);
    putOptional(out, "holdAfter", reply.holdAfter);
    if (reply.holdBeforeHeaders) out["holdBeforeHeaders"] = gateId(reply.holdBeforeHeaders);
    if (reply.holdGate) out["holdGate"] = gateId(reply.holdGate);
    return out;
}

// `gate` finds or makes the gate with a number.
inline Reply ReplyFromJson(const nlohmann::json& in, const std::function<std::shared_ptr<Gate>(std::int64_t)>& gate) {
    Reply reply;
    reply.status = in.at("status").get<int>();
    reply.headers = in.at("headers").get<std::vector<std::pair<std::string, std::string>>>();
    reply.contentType = in.at("contentType").get<std::string>();
    reply.body = JsonBytes(in.at("body"));
    reply.chunked = in.at("chunked").get<bool>();
    reply.reset = in.at("reset").get<bool>();
    reply.dropConnection = in.at("dropConnection").get<bool>();
    reply.ignoreRanges = in.at("ignoreRanges").get<bool>();
    reply.generatedSize = getOptional<std::uint64_t>(in, "generatedSize");
    reply.declaredLength = getOptional<std::uint64_t>(in, "declaredLength");
    reply.closeAfter = getOptional<std::uint64_t>(in, "closeAfter");
    reply.holdAfter = getOptional<std::uint64_t>(in, "holdAfter");
    if (in.contains("holdBeforeHeaders")) reply.holdBeforeHeaders = gate(in.at("holdBeforeHeaders").get<std::int64_t>());
    if (in.contains("holdGate")) reply.holdGate = gate(in.at("holdGate").get<std::int64_t>());
    return reply;
}

inline nlohmann::json RequestJson(const RecordedRequest& request) {
    return {{"method", request.method}, {"target", request.target}, {"path", request.path},
            {"query", request.query},   {"headers", request.headers}, {"body", BytesJson(request.body)}};
}

inline RecordedRequest RequestFromJson(const nlohmann::json& in) {
    RecordedRequest request;
    request.method = in.at("method").get<std::string>();
    request.target = in.at("target").get<std::string>();
    request.path = in.at("path").get<std::string>();
    request.query = in.at("query").get<std::string>();
    request.headers = in.at("headers").get<std::vector<std::pair<std::string, std::string>>>();
    request.body = JsonBytes(in.at("body"));
    return request;
}

// The frame around one document.
inline std::string Frame(const nlohmann::json& document) {
    const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(document);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((cbor.size() >> (8 * i)) & 0xff);
    out.append(cbor.begin(), cbor.end());
    return out;
}

inline std::uint32_t FrameLength(const unsigned char header[4]) {
    return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
           (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
}

}  // namespace launcher::testing::remote
