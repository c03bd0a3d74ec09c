// The blocking HTTP/1.1 client that every network operation builds for itself
// (manifests, package and installer downloads, the feedback POST, the DevTools
// target list), over libcurl.
//
// One client per operation, with one timeout that bounds
//   * `send`: connecting, TLS, every redirect hop and the final response head;
//   * each `Response::read` of the streamed body (never the whole transfer, so a
//     2 GiB download over a slow line succeeds as long as bytes keep coming);
//   * `Response::read_to_end` as a whole, counted from the start of that call.
//
// Streaming design: each request is one libcurl easy handle driven through its
// own multi handle on the caller's thread (no thread of our own). The write
// callback copies body bytes into a buffer of about 64 KiB; once that is full it
// pauses the transfer (CURL_WRITEFUNC_PAUSE), and `read` hands the bytes out and
// resumes the transfer when the buffer is empty. libcurl then stops reading the
// socket, so the body never piles up in memory whatever its size.
//
// Redirects (301, 302, 303, 307, 308; at most 10) are followed here rather than
// by libcurl, so that `send` knows which head is the final one and returns as
// soon as it is in. libcurl resolves each Location; every hop is restricted to
// http and https (https only with `https_only_redirects`), so a redirect to
// file:// or any other scheme fails with libcurl's own message before anything
// is requested. 303, and 301/302 after a POST, continue as GET without a body;
// Authorization and Cookie headers are dropped when a redirect leaves the origin.
// With `follow_redirects` false the first head is the final one, whatever its
// status, and nothing more is requested.
//
// Nothing is sent that the caller did not ask for: no User-Agent, no Accept, no
// Accept-Encoding, no "Expect: 100-continue"; Host, Content-Length (and the
// caller's Content-Type for a POST) are the only headers beside the caller's.
//
// Proxies come from the environment unless `use_proxy` is false: http_proxy or
// HTTP_PROXY for http (libcurl itself ignores the upper-case form), https_proxy
// or HTTPS_PROXY for https, else all_proxy or ALL_PROXY; no_proxy or NO_PROXY
// lists the hosts reached directly. Lower-case forms win. TLS is verified against
// the system trust store; `extra_ca_file` adds one more CA (tests only).
//
// Error texts are libcurl's own messages. A timeout is libcurl's text for
// CURLE_OPERATION_TIMEDOUT. Once the program ends (cancel::request), every
// request fails at once, while it waits as well, with cancel::kCancelledText.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ambrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest amount one `read` returns.
inline constexpr std::size_t kMaxReadSize = 64 * 1024;

struct ClientOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    bool use_proxy = true;              // false: never a proxy, whatever the environment says
    bool https_only_redirects = false;  // refuse redirects to anything but https
    bool follow_redirects = true;       // false: a redirect is the final response, never followed
    std::filesystem::path extra_ca_file;  // tests only: a PEM CA trusted besides the system store
};

struct Request {
    std::string method = "GET";
    std::string url;  // parsed by the WHATWG rules; the normalised form is requested
    Headers headers;  // sent as given, in this order
    std::optional<std::string> body;
};

class Transfer;

class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    bool success() const { return status() >= 200 && status() <= 299; }
    // The body length announced by the final head (Content-Length); none when unknown.
    std::optional<std::uint64_t> content_length() const;
    // The URL of the final response, after redirects.
    const std::string& url() const;
    const Headers& headers() const;
    std::optional<std::string> header(std::string_view name) const;  // ASCII case-insensitive

    // Reads up to min(size, kMaxReadSize) body bytes, waiting at most the timeout
    // for the first of them. 0 means the body has ended.
    Result<std::size_t> read(char* buffer, std::size_t size);
    // Reads the rest of the body within one timeout counted from this call; fails
    // when it takes longer or exceeds max_bytes.
    Result<std::string> read_to_end(std::size_t max_bytes);

private:
    friend class Client;
    explicit Response(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> transfer_;
};

// Sets libcurl (and the TLS library below it) up for the whole process, once
// (later calls give the first call's outcome). Client::create calls it, so the
// first client pays for it and a run that never makes a request never loads
// the TLS library's state. Concurrent first calls are serialised here; the
// set-up is not safe against a concurrent exit(), which runs the TLS library's
// clean-up, so a program that makes requests on other threads ends with _Exit
// or calls this at the top of main.
Result<void> initialise();

class Client {
public:
    // Fails when libcurl cannot be set up or the extra CA file cannot be read.
    static Result<Client> create(ClientOptions options);

    // Returns once the final response head is in (any status), within the timeout.
    Result<Response> send(Request request) const;
    Result<Response> get(std::string_view url, Headers headers = {}) const;
    Result<Response> post(std::string_view url, std::string body, std::string_view content_type,
                          Headers headers = {}) const;

    const ClientOptions& options() const { return options_; }

private:
    explicit Client(ClientOptions options, std::string extra_ca_pem);
    ClientOptions options_;
    std::string extra_ca_pem_;
};

// The standard reason phrase of a status code, if it has one.
std::optional<std::string_view> reason_phrase(int status);
// "<code> <reason phrase>", or "<code> <unknown status code>": how a refused
// status is reported.
std::string status_text(int status);

}  // namespace ambrel::http
