/*
 * Runs a small HTTP or HTTPS server on a free loopback port inside the test process, able to
 * delay, drip or cut its replies and to act as a proxy. An acceptor thread gives each connection
 * its own worker, which reads one request, records it, then tunnels it, forwards it or answers it
 * through a handler, and closes. Routes, the request log, the open sockets and the stop flag are
 * shared between threads under one mutex. Stopping shuts the sockets down to wake blocked threads
 * and joins them before the TLS context and temporary folder are released.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ambrel::testing {
namespace {

// The generated body repeats after this many bytes. It is not a power of two, so data misplaced by
// a round block size shows up: byte 65536 equals byte 15, not byte 0.
constexpr std::uint64_t kPatternPeriod = 65521;
// The largest piece of a body that is hashed or written at once; the pattern table is longer than
// its period by this amount.
constexpr std::size_t kSlice = 256 * 1024;

// pattern[k] == generated_byte(k) for k < kPatternPeriod + kSlice, so any slice of
// up to kSlice bytes starting inside the first period is contiguous.
const std::vector<unsigned char>& pattern() {
    // Built on first use. Initialisation of a local static is thread-safe, which matters because
    // connection threads may get here at the same time.
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out(kPatternPeriod + kSlice);
        std::uint32_t x = 2463534242u;
        for (std::uint64_t i = 0; i < kPatternPeriod; ++i) {
            // A xorshift step on 32 bits, where overflowing bits drop off. The starting value must
            // not be 0, as 0 would stay 0 for good.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out[i] = static_cast<unsigned char>(x >> 24);
        }
        // Going upwards, each source byte is already filled in, also beyond the second period:
        // byte 65521 copies byte 0, and byte 131042 copies byte 65521.
        for (std::uint64_t i = kPatternPeriod; i < out.size(); ++i) out[i] = out[i - kPatternPeriod];
        return out;
    }();
    return bytes;
}

// Used while the server is being set up, so the exception leaves the TestServer constructor.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error("test server: " + what); }

// ------------------------------------------------------------------ certificates

struct Pkey {
    // Owned, and freed at the end of the scope, also when die throws. Pass the holder by
    // reference, since a copy would free the same key again.
    EVP_PKEY* p = nullptr;
    ~Pkey() { EVP_PKEY_free(p); }
};
struct Cert {
    X509* p = nullptr;
    ~Cert() { X509_free(p); }
};

// Adds one extension given in OpenSSL's text form. The context names issuer and subject because
// values such as "hash" and "keyid:always" are worked out from those certificates, so their keys
// must be set beforehand.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) die("certificate extension");
    // -1 appends at the end. The certificate takes its own copy, so the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Fills in and signs a certificate. Without an issuer it names itself as issuer and signs with its
// own key, which is how the CA is made.
void make_cert(Cert& cert, EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca) {
    cert.p = X509_new();
    // The stored number counts from zero, so 2 means X.509 version 3, the one that has extensions.
    X509_set_version(cert.p, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.p), serial);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.p), 7 * 24 * 3600);
    X509_set_pubkey(cert.p, key);
    X509_NAME* name = X509_get_subject_name(cert.p);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.p, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.p;
    if (ca) {
        add_ext(cert.p, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.p, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The leaf's authority key identifier is taken from this one, so the CA must be complete
        // before the leaf is made.
        add_ext(cert.p, signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.p, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.p, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.p, signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they asked for with these names; url() hands out 127.0.0.1.
        add_ext(cert.p, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.p, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (!X509_sign(cert.p, issuer_key ? issuer_key : key, EVP_sha256())) die("signing certificate");
}

// ------------------------------------------------------------------ connections

// One accepted connection, plain or TLS, with blocking reads and writes.
class Conn {
public:
    // Takes over both the socket and the TLS session; a null session means a plain connection.
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Conn() {
        // The session goes first because it still refers to the socket, which it does not close by
        // itself.
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }
    int fd() const { return fd_; }
    bool tls() const { return ssl_ != nullptr; }

    // Bytes read, 0 at the end of the stream or on an error.
    std::size_t read_some(char* buf, std::size_t size) {
        if (ssl_) {
            const int n = SSL_read(ssl_, buf, static_cast<int>(size));
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        const ssize_t n = ::recv(fd_, buf, size, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Loops because one call may take only part of the data. Returns false as soon as the peer is
    // gone, possibly after some bytes were sent.
    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            std::size_t n;
            if (ssl_) {
                const int r = SSL_write(ssl_, data, static_cast<int>(size));
                if (r <= 0) return false;
                n = static_cast<std::size_t>(r);
            } else {
                // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE.
                const ssize_t r = ::send(fd_, data, size, MSG_NOSIGNAL);
                if (r <= 0) return false;
                n = static_cast<std::size_t>(r);
            }
            data += n;
            size -= n;
        }
        return true;
    }
    bool write_all(std::string_view s) { return write_all(s.data(), s.size()); }

private:
    int fd_;
    SSL* ssl_;
};

// Connects to "localhost" or a dotted IPv4 address and returns a socket the caller must close, or
// -1. Other host names are not looked up: inet_pton rejects them.
int connect_loopback(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways between a client connection and an upstream socket until
// either side closes.
void pipe_both_ways(Conn& client, int upstream) {
    std::array<char, 65536> buf;
    pollfd fds[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
    // Waits without a time limit. Both sockets are in the server's list of open ones, so stop()
    // wakes this by shutting them down.
    while (::poll(fds, 2, -1) > 0) {
        // A hang-up or error counts too: the read that follows then returns nothing and ends the
        // copying.
        if (fds[0].revents) {
            const std::size_t n = client.read_some(buf.data(), buf.size());
            if (n == 0 || ::send(upstream, buf.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
        }
        if (fds[1].revents) {
            const ssize_t n = ::recv(upstream, buf.data(), buf.size(), 0);
            if (n <= 0 || !client.write_all(buf.data(), static_cast<std::size_t>(n))) return;
        }
    }
}

}  // namespace

// ------------------------------------------------------------------ public helpers

unsigned char generated_byte(std::uint64_t index) { return pattern()[index % kPatternPeriod]; }

// Hashes the same bytes that a generated reply sends, without building the body in memory.
std::string generated_sha256(std::uint64_t size) {
    Sha256 sha;
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(kSlice, size - done);
        // The start is brought back into the first period, so a whole slice fits in the table. For
        // 300000 bytes the first round hashes 262144 from offset 0, the second 37856 from offset
        // 262144 % 65521 = 60.
        sha.update(pattern().data() + done % kPatternPeriod, n);
        done += n;
    }
    return sha.hex_digest();
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Names are compared without regard to case, and the first of several equal headers wins.
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Reply Reply::with_status(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}
Reply Reply::json(std::string body) {
    Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}
Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "redirect";
    return r;
}
Reply Reply::generated(std::uint64_t size, Framing framing) {
    Reply r;
    // Only the size is stored; send_reply takes the bytes from the pattern table, so a large body
    // costs no memory.
    r.generated_size = size;
    r.framing = framing;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    return r;
}

// ------------------------------------------------------------------ server

struct TestServer::Impl {
    Options options;
    int listen_fd = -1;
    std::uint16_t port = 0;
    // Null means plain HTTP. It is set before the acceptor starts and freed after the threads are
    // joined, so workers read it without the lock.
    SSL_CTX* ssl_ctx = nullptr;
    std::filesystem::path temp_dir;
    std::filesystem::path ca_path;

    // Guards the stop flag, routes, fallback, log, open sockets and worker list.
    mutable std::mutex mu;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::map<std::string, Handler> routes;
    Handler fallback_handler;
    std::vector<RecordedRequest> log;
    // Sockets that stop() shuts down to wake threads blocked on them. A number must leave this set
    // before it is closed, or stop() could hit an unrelated socket that was given the same number.
    std::set<int> open_fds;
    // Connection threads; finished ones are joined when the next connection comes.
    struct Worker {
        std::thread thread;
        // Set by the worker as its last act, so joining a finished worker hardly waits.
        std::atomic<bool> finished{false};
    };
    // A list, because each thread keeps a reference to its own element; adding, erasing others and
    // swapping leave that address valid.
    std::list<Worker> workers;
    std::thread acceptor;

    // Waits for `d` or until the server stops; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        // wait_for returns the value of the condition, so true means that the server is stopping.
        return !stopping_cv.wait_for(lock, d, [&] { return stopping; });
    }

    void setup_tls() {
        Pkey ca_key, leaf_key;
        ca_key.p = EVP_EC_gen("P-256");
        leaf_key.p = EVP_EC_gen("P-256");
        if (!ca_key.p || !leaf_key.p) die("key generation");
        Cert ca, leaf;
        // The CA signs itself and then the leaf, which is the certificate shown to clients.
        make_cert(ca, ca_key.p, "Ambrel test CA", nullptr, nullptr, 1, true);
        make_cert(leaf, leaf_key.p, "127.0.0.1", ca.p, ca_key.p, 2, false);

        const char* base = std::getenv("TMPDIR");
        // TMPDIR is used only when it is an absolute path; otherwise the folder goes under /tmp.
        std::string pattern_text = std::string(base && *base == '/' ? base : "/tmp") + "/ambrel-test-ca-XXXXXX";
        if (!::mkdtemp(pattern_text.data())) die("temporary folder");
        temp_dir = pattern_text;
        ca_path = temp_dir / "ca.pem";
        FILE* f = std::fopen(ca_path.c_str(), "w");
        if (!f) die("writing CA file");
        // Only the CA certificate is written, for clients to trust; both private keys stay in
        // memory.
        PEM_write_X509(f, ca.p);
        std::fclose(f);

        ssl_ctx = SSL_CTX_new(TLS_server_method());
        // The context takes its own references, so the local holders may free theirs on return.
        if (SSL_CTX_use_certificate(ssl_ctx, leaf.p) != 1 || SSL_CTX_use_PrivateKey(ssl_ctx, leaf_key.p) != 1)
            die("TLS context");
    }

    void start() {
        ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2)
        // Done before any thread exists, since workers look at ssl_ctx to decide whether to speak
        // TLS.
        if (options.tls) setup_tls();
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which is read back after binding.
        addr.sin_port = 0;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 64) != 0)
            die("bind/listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Started last, because the thread uses the listening socket at once.
        acceptor = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        while (true) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Taken only after accept returns, so waiting for a connection does not block the
            // others. It is then held to the end of the round, so stop() either finds the new
            // socket in the set or has already set the flag.
            std::lock_guard lock(mu);
            if (stopping) {
                // A connection that arrived while stopping is dropped unanswered.
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            open_fds.insert(fd);
            for (auto it = workers.begin(); it != workers.end();) {
                // Joining under the lock cannot deadlock: a worker sets finished after serve has
                // returned, when it no longer needs the mutex.
                if (it->finished) {
                    it->thread.join();
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
            Worker& worker = workers.emplace_back();
            // The thread may finish before this assignment is done. That does no harm, as finished
            // is looked at only by this same loop in a later round.
            worker.thread = std::thread([this, fd, &worker] {
                serve(fd);
                worker.finished = true;
            });
        }
    }

    void serve(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        if (ssl_ctx) {
            ssl = SSL_new(ssl_ctx);
            SSL_set_fd(ssl, fd);
            // A failed handshake, for instance from a client that does not trust the CA, leaves
            // entries in this thread's error queue; they are cleared and the request step is
            // skipped.
            if (SSL_accept(ssl) != 1) ERR_clear_error();
        }
        {
            Conn conn(fd, ssl);
            if (!ssl || SSL_is_init_finished(ssl)) handle(conn);
            // Declared after conn and so released before it: the number leaves the set under the
            // lock, and conn closes the socket only afterwards.
            std::lock_guard lock(mu);
            open_fds.erase(fd);
            // Sends the TLS closing notice while the session and its socket still exist.
            if (ssl) SSL_shutdown(ssl);
        }
    }

    // Reads one request; false when the peer sent none.
    static bool read_request(Conn& conn, RecordedRequest& req) {
        std::string data;
        std::array<char, 16384> buf;
        std::size_t head_end;
        // The head may come in several pieces, so reading goes on until the blank line. A peer
        // that closes earlier has sent no request.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const std::size_t n = conn.read_some(buf.data(), buf.size());
            if (n == 0) return false;
            data.append(buf.data(), n);
        }
        std::string_view head(data.data(), head_end);
        const std::size_t line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        // The target lies between the first and last space: for "GET /a HTTP/1.1" these are at 3
        // and 6, giving "/a". A line with fewer than two spaces is refused.
        const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) return false;
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.tls = conn.tls();
        // pos stands on the line break before a header, hence the step of 2. A request without
        // headers has no line break in its head, so the loop does not run.
        for (std::size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
            const std::size_t start = pos + 2;
            const std::size_t next = head.find("\r\n", start);
            const std::string_view h = head.substr(start, next == std::string_view::npos ? next : next - start);
            const std::size_t colon = h.find(':');
            if (colon != std::string_view::npos)
                req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
            pos = next;
        }
        std::uint64_t length = 0;
        if (auto cl = req.header("Content-Length")) length = std::stoull(*cl);
        // Body bytes may already have arrived with the head. Without a Content-Length nothing more
        // is read, so the body is just what came along.
        req.body = data.substr(head_end + 4);
        while (req.body.size() < length) {
            const std::size_t n = conn.read_some(buf.data(), buf.size());
            // If the peer closes early, the shorter body is kept and the request still counts.
            if (n == 0) break;
            req.body.append(buf.data(), n);
        }
        return true;
    }

    void handle(Conn& conn) {
        RecordedRequest req;
        if (!read_request(conn, req)) return;
        {
            std::lock_guard lock(mu);
            // Recorded before any answer goes out, so a test that has its reply will find the
            // request in the log. Proxied requests are recorded too.
            log.push_back(req);
        }
        if (options.proxy && req.method == "CONNECT") return tunnel(conn, req);
        // A client talking to a proxy sends the full URL as the target; a path goes on to the
        // routes below.
        if (options.proxy && req.target.rfind("http://", 0) == 0) return forward(conn, req);

        Handler handler;
        {
            std::lock_guard lock(mu);
            auto it = routes.find(req.path());
            // The handler is copied under the lock and called outside it, so it may use the
            // server's own methods, and a slow one does not hold up other connections.
            handler = it != routes.end() ? it->second : fallback_handler;
        }
        const Reply reply = handler ? handler(req) : Reply::with_status(404, "not found");
        send_reply(conn, reply);
    }

    void tunnel(Conn& conn, const RecordedRequest& req) {
        const std::size_t colon = req.target.rfind(':');
        const int up = connect_loopback(req.target.substr(0, colon),
                                        static_cast<std::uint16_t>(std::stoi(req.target.substr(colon + 1))));
        if (up < 0) {
            conn.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Registered so that stop() can also wake a tunnel waiting on the upstream side.
        register_fd(up);
        conn.write_all("HTTP/1.1 200 Connection established\r\n\r\n");
        pipe_both_ways(conn, up);
        unregister_fd(up);
    }

    void forward(Conn& conn, const RecordedRequest& req) {
        auto url = parse_url(req.target);
        // A target that does not parse or has no host is treated like a failed connection and
        // answered with 502. The port defaults to 80.
        const int up = url && url->host ? connect_loopback(*url->host, url->port.value_or(80)) : -1;
        if (up < 0) {
            conn.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        register_fd(up);
        std::string out = req.method + " " + url->pathname() + (url->query ? "?" + *url->query : "") + " HTTP/1.1\r\n";
        // Headers meant for the proxy, and the client's Connection header, stop here.
        for (const auto& [k, v] : req.headers)
            if (!ascii_iequals(k.substr(0, 6), "proxy-") && !ascii_iequals(k, "connection")) out += k + ": " + v + "\r\n";
        // Asks the upstream server to close when it is done; the copy loop below takes that close
        // as the end of the reply.
        out += "Connection: close\r\n\r\n" + req.body;
        if (::send(up, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
            std::array<char, 65536> buf;
            ssize_t n;
            while ((n = ::recv(up, buf.data(), buf.size(), 0)) > 0)
                if (!conn.write_all(buf.data(), static_cast<std::size_t>(n))) break;
        }
        unregister_fd(up);
    }

    void register_fd(int fd) {
        std::lock_guard lock(mu);
        open_fds.insert(fd);
    }
    // Removes the number from the set before closing it, the order that open_fds requires.
    void unregister_fd(int fd) {
        {
            std::lock_guard lock(mu);
            open_fds.erase(fd);
        }
        ::close(fd);
    }

    void send_reply(Conn& conn, const Reply& reply) {
        // A pause cut short by stop() returns false, and the connection then ends without a byte
        // of reply.
        if (reply.stall_before_head.count() > 0 && !pause(reply.stall_before_head)) return;
        // A generated size takes precedence over the stored body.
        const std::uint64_t size = reply.generated_size ? *reply.generated_size : reply.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           (reply.reason.empty() ? (reply.status == 200 ? "OK" : "Status") : reply.reason) + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        // Announces the full size even when the body will be cut, so the client can notice the
        // missing bytes. With neither framing header, closing the connection marks the end.
        if (reply.framing == Reply::Framing::content_length) head += "Content-Length: " + std::to_string(size) + "\r\n";
        if (reply.framing == Reply::Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
        head += "Connection: close\r\n\r\n";
        if (!conn.write_all(head)) return;

        std::uint64_t sent = 0;
        bool stalled = false;
        const std::uint64_t limit = reply.cut_after ? std::min(*reply.cut_after, size) : size;
        while (sent < limit) {
            std::uint64_t n = std::min<std::uint64_t>(kSlice, limit - sent);
            if (reply.drip_size) {
                // A piece has at least 1 byte, as a drip size of 0 would never advance. The pause
                // comes before each piece, the first included.
                n = std::min(n, std::max<std::uint64_t>(*reply.drip_size, 1));
                if (!pause(reply.drip_pause)) return;
            }
            if (reply.stall_after && !stalled) {
                if (sent == *reply.stall_after) {
                    stalled = true;
                    if (!pause(reply.stall_for)) return;
                } else if (sent < *reply.stall_after) {
                    // Shortens the piece so that it ends exactly at the stall point. With 300000
                    // bytes and a stall after 100000, and no drip, 100000 go out, then the pause,
                    // then the other 200000.
                    n = std::min(n, *reply.stall_after - sent);
                }
            }
            const char* data = reply.generated_size
                                   ? reinterpret_cast<const char*>(pattern().data()) + sent % kPatternPeriod
                                   : reply.body.data() + sent;
            // Each piece becomes one chunk with its length in hexadecimal: 262144 bytes are
            // announced as 40000. A piece is never empty, which matters because a zero length
            // would end the body.
            if (reply.framing == Reply::Framing::chunked) {
                char line[32];
                std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(n));
                if (!conn.write_all(line)) return;
            }
            if (!conn.write_all(data, n)) return;
            if (reply.framing == Reply::Framing::chunked && !conn.write_all("\r\n")) return;
            sent += n;
        }
        // Catches a stall point equal to the end of what is sent: the loop has ended by then, so
        // the pause comes before the closing chunk or the close.
        if (reply.stall_after && !stalled && sent == *reply.stall_after && !pause(reply.stall_for)) return;
        // With cut_after set the last chunk is left out, even if the cut lies beyond the body, so
        // the client sees an unfinished reply.
        if (reply.framing == Reply::Framing::chunked && !reply.cut_after) conn.write_all("0\r\n\r\n");
    }

    void stop() {
        std::list<Worker> to_join;
        {
            std::lock_guard lock(mu);
            // A repeated call, such as the destructor's after an explicit stop, does nothing.
            if (stopping) return;
            stopping = true;
            ::shutdown(listen_fd, SHUT_RDWR);
            // Shutting down wakes threads blocked in reads or writes while leaving each socket to
            // be closed by its owner.
            for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
        }
        stopping_cv.notify_all();
        // The acceptor is the one that adds workers, so it must be gone before the list is taken.
        if (acceptor.joinable()) acceptor.join();
        {
            std::lock_guard lock(mu);
            // Taken out under the lock but joined outside it, since workers still need the mutex
            // to finish.
            to_join.swap(workers);
        }
        for (auto& w : to_join) w.thread.join();
        ::close(listen_fd);
        // Freed only now, when no worker is left that could start a session from it.
        if (ssl_ctx) SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
        if (!temp_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(temp_dir, ec);
        }
    }
};

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>()) {
    // The options must be in place before start(), which reads the TLS setting and launches the
    // acceptor.
    impl_->options = options;
    impl_->start();
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() { impl_->stop(); }

void TestServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    // Replaces an earlier handler for the same path. This may happen while the server runs; a
    // request already being handled keeps its own copy.
    impl_->routes[std::move(path)] = std::move(handler);
}

void TestServer::route(std::string path, Reply reply) {
    // The reply is kept in the handler and copied for each request, so the path can be asked for
    // repeatedly.
    route(std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void TestServer::fallback(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback_handler = std::move(handler);
}

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url(std::string_view path) const {
    // The path is appended as it is, so it should begin with '/'.
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
           std::string(path);
}

// Empty when the server runs without TLS.
std::filesystem::path TestServer::ca_pem_path() const { return impl_->ca_path; }

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy, so the caller can walk through it while connections go on adding to the log.
    return impl_->log;
}

void TestServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

}  // namespace ambrel::testing
