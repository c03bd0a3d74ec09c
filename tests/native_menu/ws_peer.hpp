// A scripted DevTools-protocol peer: a WebSocket server on 127.0.0.1 (Boost.Beast)
// that records every command it receives and answers each with the frames a
// test scripts for it. One connection at a time.
#pragma once

#include <poll.h>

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
    // Raw: `data` written as it is, below the WebSocket layer, `times` times over
    // (0: until the reader goes); after raw bytes the peer sends nothing more and
    // holds the connection open until the reader closes it.
    enum Kind { Text, Binary, Close, Ping, Pong, Trickle, Raw } kind = Text;
    std::string data;
    std::size_t times = 1;
};
inline Frame text(std::string data) { return {Frame::Text, std::move(data)}; }
inline Frame binary(std::string data) { return {Frame::Binary, std::move(data)}; }
inline Frame close_frame() { return {Frame::Close, {}}; }
inline Frame ping() { return {Frame::Ping, {}}; }
inline Frame pong() { return {Frame::Pong, {}}; }
inline Frame trickle(std::string data) { return {Frame::Trickle, std::move(data)}; }
inline Frame raw(std::string bytes, std::size_t times = 1) { return {Frame::Raw, std::move(bytes), times}; }

// The header of an unmasked server frame: FIN, RSV and opcode in `first`, then
// the payload length (shorter than 64 KiB).
inline std::string frame_header(unsigned char first, std::size_t length) {
    std::string out(1, static_cast<char>(first));
    if (length < 126) return out + static_cast<char>(length);
    return out + '\x7e' + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff);
}

// Writes `bytes` `times` times over (0: without end), in pieces of about 64 KiB,
// until the reader goes away or `stop` is set.
inline void write_repeated(boost::asio::ip::tcp::socket& socket, const std::string& bytes, std::size_t times,
                           const std::atomic<bool>& stop) {
    std::string piece;
    std::size_t per_piece = 1;
    if (bytes.size() < 64 * 1024) per_piece = 64 * 1024 / bytes.size();
    for (std::size_t i = 0; i < per_piece; ++i) piece += bytes;
    for (std::size_t left = times; times == 0 || left > 0;) {
        if (stop) return;
        const std::size_t n = times == 0 ? per_piece : std::min(left, per_piece);
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(piece.data(), n * bytes.size()), ec);
        if (ec) return;
        if (times != 0) left -= n;
    }
}

// Sends nothing and drops what arrives until the reader closes the connection or
// `stop` is set.
inline void hold_open(boost::asio::ip::tcp::socket& socket, const std::atomic<bool>& stop) {
    char sink[4096];
    while (!stop) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        boost::system::error_code ec;
        if (socket.read_some(boost::asio::buffer(sink), ec) == 0 || ec) return;
    }
}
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
inline std::string text_frame_bytes(const std::string& payload) { return frame_header(0x81, payload.size()) + payload; }

// A TCP server on 127.0.0.1 at a free port, accepting on its own thread: each
// connection is handed to `serve`, one at a time, until the server is destroyed.
class LoopbackServer {
public:
    using Serve = std::function<void(boost::asio::ip::tcp::socket& socket, const std::atomic<bool>& stopping)>;

    explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
        namespace net = boost::asio;
        acceptor_.open(net::ip::tcp::v4());
        acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { accept_connections(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        // One connection wakes the thread blocked in accept(), which then sees it should stop.
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(ioc_);
        wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/1"; }

private:
    void accept_connections() {
        while (true) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (!ec) serve_(socket, stopping_);
        }
    }

    Serve serve_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Frames to send in answer to one received command; none: stay silent.
using Script = std::function<std::vector<Frame>(const nlohmann::json& command)>;

class WsPeer {
public:
    explicit WsPeer(Script script) : script_(std::move(script)) {}
    std::string url() const { return server_.url(); }
    std::vector<nlohmann::json> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve(boost::asio::ip::tcp::socket& socket, const std::atomic<bool>& stopping) {
        namespace websocket = boost::beast::websocket;
        boost::system::error_code ec;
        websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
        ws.accept(ec);
        if (ec) return;
        while (true) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) return;
            auto command = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(command);
            }
            bool raw_sent = false;
            for (const auto& f : script_(command)) {
                if (f.kind == Frame::Raw) {
                    write_repeated(ws.next_layer(), f.data, f.times, stopping);
                    raw_sent = true;
                    continue;
                }
                if (f.kind == Frame::Close) {
                    ws.close(websocket::close_code::normal, ec);
                    return;
                }
                if (f.kind == Frame::Ping) {
                    ws.ping({}, ec);
                } else if (f.kind == Frame::Pong) {
                    ws.pong({}, ec);
                } else if (f.kind == Frame::Trickle) {
                    trickle_bytes(ws.next_layer(), text_frame_bytes(f.data), stopping);
                } else {
                    ws.binary(f.kind == Frame::Binary);
                    ws.write(boost::asio::buffer(f.data), ec);
                }
            }
            if (raw_sent) return hold_open(ws.next_layer(), stopping);
            if (ec) return;
        }
    }

    Script script_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> received_;
    // Last: started once the members above exist, stopped before they go.
    LoopbackServer server_{[this](auto& socket, const auto& stopping) { serve(socket, stopping); }};
};

// A TCP server on 127.0.0.1 that reads each request head and then answers it by
// trickling `answer` a byte at a time, 50 ms apart. One connection at a time.
class TrickleServer {
public:
    explicit TrickleServer(std::string answer) : answer_(std::move(answer)) {}
    std::string url() const { return server_.url(); }

private:
    std::string answer_;
    LoopbackServer server_{[this](boost::asio::ip::tcp::socket& socket, const std::atomic<bool>& stopping) {
        boost::system::error_code ec;
        std::string head;
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (!ec) trickle_bytes(socket, answer_, stopping);
    }};
};

}  // namespace peers
