// A scripted DevTools-protocol peer: a WebSocket server on 127.0.0.1 (Boost.Beast)
// that records every command it receives and answers each with the frames a
// test scripts for it. One connection at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace peers {

struct Frame {
    enum Kind { Text, Binary, Close } kind = Text;
    std::string data;
};
inline Frame text(std::string data) { return {Frame::Text, std::move(data)}; }
inline Frame binary(std::string data) { return {Frame::Binary, std::move(data)}; }
inline Frame close_frame() { return {Frame::Close, {}}; }

// Frames to send in answer to one received command; none: stay silent.
using Script = std::function<std::vector<Frame>(const nlohmann::json& command)>;

class WsPeer {
public:
    explicit WsPeer(Script script) : script_(std::move(script)) {
        namespace net = boost::asio;
        acceptor_.open(net::ip::tcp::v4());
        acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~WsPeer() {
        stopping_ = true;
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(ioc_);
        wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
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
                    ws.binary(f.kind == Frame::Binary);
                    ws.write(boost::asio::buffer(f.data), ec);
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

}  // namespace peers
