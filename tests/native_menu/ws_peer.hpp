// A scripted DevTools-protocol peer: a WebSocket server on 127.0.0.1 (Boost.Beast)
// that records every command it receives and answers each with the frames a
// test scripts for it. One connection at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace peers {

struct Frame {
    // Trickle: `data` as one text frame written a byte at a time, 50 ms apart.
    enum Kind { Text, Binary, Close, Ping, Pong, Trickle } kind = Text;
    std::string data;
};
inline Frame text(std::string data) { return {Frame::Text, std::move(data)}; }
inline Frame binary(std::string data) { return {Frame::Binary, std::move(data)}; }
inline Frame close_frame() { return {Frame::Close, {}}; }
inline Frame ping() { return {Frame::Ping, {}}; }
inline Frame pong() { return {Frame::Pong, {}}; }
inline Frame trickle(std::string data) { return {Frame::Trickle, std::move(data)}; }

// Writes `bytes` one at a time, `pause` apart, until all are out, the reader
// goes away or `stop` is set.
inline void trickle_bytes(boost::asio::ip::tcp::socket& socket, const std::string& bytes,
                          const std::atomic<bool>& stop, std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
    for (char c : bytes) {
        if (stop) return;
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(&c, 1), ec);
        if (ec) return;
        std::this_thread::sleep_for(pause);
    }
}

// An unmasked server text frame holding `payload` (shorter than 64 KiB).
inline std::string text_frame_bytes(const std::string& payload) {
    std::string out(1, '\x81');
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        out += '\x7e';
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    return out + payload;
}

// Opens `acceptor` on 127.0.0.1 at a free port and gives the port.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
    namespace net = boost::asio;
    acceptor.open(net::ip::tcp::v4());
    acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

// Connects once to a loopback port, so a server blocked in accept() wakes up and sees it should stop.
inline void wake_acceptor(boost::asio::io_context& ioc, std::uint16_t port) {
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(ioc);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ignored);
}

// Frames to send in answer to one received command; none: stay silent.
using Script = std::function<std::vector<Frame>(const nlohmann::json& command)>;

class WsPeer {
public:
    explicit WsPeer(Script script) : script_(std::move(script)) {
        port_ = listen_on_loopback(acceptor_);
        thread_ = std::thread([this] { serve(); });
    }
    ~WsPeer() {
        stopping_ = true;
        wake_acceptor(ioc_, port_);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/1"; }
    std::vector<nlohmann::json> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve() {
        namespace websocket = boost::beast::websocket;
        while (true) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            if (ec) continue;
            while (true) {
                boost::beast::flat_buffer buffer;
                ws.read(buffer, ec);
                if (ec) break;
                auto command = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(command);
                }
                bool closed = false;
                for (const auto& f : script_(command)) {
                    if (f.kind == Frame::Close) {
                        ws.close(websocket::close_code::normal, ec);
                        closed = true;
                        break;
                    }
                    if (f.kind == Frame::Ping) {
                        ws.ping({}, ec);
                    } else if (f.kind == Frame::Pong) {
                        ws.pong({}, ec);
                    } else if (f.kind == Frame::Trickle) {
                        trickle_bytes(ws.next_layer(), text_frame_bytes(f.data), stopping_);
                    } else {
                        ws.binary(f.kind == Frame::Binary);
                        ws.write(boost::asio::buffer(f.data), ec);
                    }
                }
                if (closed || ec) break;
            }
        }
    }

    Script script_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> received_;
    std::thread thread_;
};

// A TCP server on 127.0.0.1 that reads each request head and then answers it by
// trickling `answer` a byte at a time, 50 ms apart. One connection at a time.
class TrickleServer {
public:
    explicit TrickleServer(std::string answer) : answer_(std::move(answer)) {
        port_ = listen_on_loopback(acceptor_);
        thread_ = std::thread([this] { serve(); });
    }
    ~TrickleServer() {
        stopping_ = true;
        wake_acceptor(ioc_, port_);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/1"; }

private:
    void serve() {
        while (true) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            std::string head;
            boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
            if (!ec) trickle_bytes(socket, answer_, stopping_);
        }
    }

    std::string answer_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace peers
