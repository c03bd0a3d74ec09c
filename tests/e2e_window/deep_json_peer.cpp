// deep-json-peer: a hostile DevTools peer that the end-to-end window test puts
// in place of the packaged Codex app, so open_codex starts it with the app's
// three debugging arguments:
//   --remote-debugging-port=R --remote-allow-origins=... --inspect=127.0.0.1:I
// On both ports it serves GET /json/list (one target, "page" on R, "node" on I,
// whose WebSocket URL is on the same port) and DevTools WebSocket sessions:
//   * on I every command is answered with an "error" nested 100000 levels deep;
//   * on R Runtime.evaluate is answered with a report string holding JSON
//     nested 100000 levels deep, every other command with an empty result.
// It runs until it is killed. Built for the tests only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int kDepth = 100000;

std::string deep_array() { return std::string(kDepth, '[') + std::string(kDepth, ']'); }

std::string answer(bool inspector, const nlohmann::json& command) {
    const std::string id = command.contains("id") ? command["id"].dump() : "0";
    if (inspector) return R"({"id":)" + id + R"(,"error":)" + deep_array() + "}";
    if (command.value("method", "") == "Runtime.evaluate") {
        const nlohmann::json value = deep_array();  // the report text, as a JSON string
        return R"({"id":)" + id + R"(,"result":{"result":{"type":"string","value":)" + value.dump() + "}}}";
    }
    return R"({"id":)" + id + R"(,"result":{}})";
}

void serve_connection(tcp::socket socket, bool inspector, unsigned short port) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    if (websocket::is_upgrade(request)) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(request, ec);
        while (!ec) {
            beast::flat_buffer message;
            ws.read(message, ec);
            if (ec) break;
            const auto command = nlohmann::json::parse(beast::buffers_to_string(message.data()), nullptr, false);
            ws.text(true);
            ws.write(net::buffer(answer(inspector, command)), ec);
        }
        return;
    }
    const nlohmann::json list = nlohmann::json::array(
        {{{"type", inspector ? "node" : "page"},
          {"title", "hostile"},
          {"url", "about:blank"},
          {"webSocketDebuggerUrl", "ws://127.0.0.1:" + std::to_string(port) + "/devtools/hostile"}}});
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = list.dump();
    response.prepare_payload();
    response.keep_alive(false);
    http::write(socket, response, ec);
}

void serve(unsigned short port, bool inspector) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), port});
    while (true) {
        tcp::socket socket(ioc);
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread(serve_connection, std::move(socket), inspector, port).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short debugging = 0;
    unsigned short inspector = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--remote-debugging-port=", 24) == 0) {
            debugging = static_cast<unsigned short>(std::stoi(arg + 24));
        } else if (std::strncmp(arg, "--inspect=127.0.0.1:", 20) == 0) {
            inspector = static_cast<unsigned short>(std::stoi(arg + 20));
        }
    }
    if (debugging == 0 || inspector == 0) {
        std::fprintf(stderr, "usage: deep-json-peer --remote-debugging-port=R ... --inspect=127.0.0.1:I\n");
        return 2;
    }
    std::thread(serve, inspector, true).detach();
    serve(debugging, false);
}
