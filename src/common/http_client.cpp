/*
 * Sends HTTP requests through libcurl and gives back a response as soon as its final head is in,
 * with the body still to be read from the network. Client::send hands the request to a Transfer,
 * whose start opens one pair of libcurl handles per hop and follows redirects itself. step drives
 * libcurl, which calls on_header and on_body; these fill headers_ and pending_, and read and
 * read_to_end drain pending_. When the caller is slow, on_body pauses the transfer until resume
 * lets it go on. A Response owns its Transfer, so handles and buffers live as long as it does.
 * Client::create runs initialise first, as libcurl's global setup must come before the handles are
 * made.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/cancel.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ambrel::http {

using Clock = std::chrono::steady_clock;

namespace {

// The deadline is kept by step and not by a libcurl option, so libcurl's own timeout text is
// borrowed to make both kinds of timeout read alike.
std::string timeout_text() { return curl_easy_strerror(CURLE_OPERATION_TIMEDOUT); }

// 300 and 304 are left out: they come back to the caller as final responses even when redirects
// are followed.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first non-empty variable of the list.
std::string env_first(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

// The key that start compares to decide whether credentials may go along on a redirect. Scheme,
// host and port all count, so going from http to https on the same host is already another origin.
// Without a port the part after the last colon stays empty.
std::string origin_of(const Url& url) {
    return url.scheme + "://" + url.host.value_or("") + ":" + (url.port ? std::to_string(*url.port) : "");
}

// Setting a URL on a handle that already holds one makes libcurl resolve it as a relative
// reference: with a base path of /a/b, a Location of "c" gives /a/c. Schemes libcurl does not
// support pass here; the protocol list set in open is what refuses them. CURLU_URLENCODE lets a
// Location with spaces through by encoding them.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK)
        rc = curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
    char* out = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
    // Copied before curl_free, since the text belongs to libcurl's allocator.
    std::string result = out ? out : "";
    curl_free(out);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    return result;
}

// Adds the test CA to the trust store libcurl has already loaded.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    // The pointer is the Transfer's own extra_ca_pem_, given in open as CURLOPT_SSL_CTX_DATA.
    const auto* pem = static_cast<const std::string*>(user);
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    bool added = false;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // One certificate added is enough for success, so a bundle with some that the store
        // refuses still works. The store takes its own reference, which is why the certificate is
        // freed here either way.
        added = X509_STORE_add_cert(store, cert) == 1 || added;
        X509_free(cert);
    }
    BIO_free(bio);
    // When no certificate could be added the connection fails, rather than going on with the
    // default trust store alone.
    return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

// One request: its easy handle, its multi handle and the body buffer.
class Transfer {
public:
    // Both arguments are copied, so a Response stays usable after the Client that made it is gone.
    // Nothing is opened until start.
    Transfer(const ClientOptions& options, const std::string& extra_ca_pem)
        : options_(options), extra_ca_pem_(extra_ca_pem) {}

    ~Transfer() { close_handles(); }

    // Performs the request, following redirects, until the final head is in.
    Result<void> start(Request request) {
        // One deadline for the whole chain of redirects, not one per hop.
        const auto deadline = Clock::now() + options_.timeout;
        auto parsed = parse_url(request.url);
        if (!parsed)
            return fail(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + " (" + parsed.error() + ")");
        std::string url = parsed->href();
        std::string origin = origin_of(*parsed);
        for (int redirects = 0;; ++redirects) {
            // The limit to https applies from the first redirect on; the URL the caller gave may
            // still be plain http.
            auto opened = open(request, url, redirects > 0 && options_.https_only_redirects);
            if (!opened) return opened;
            // Stops at the end of the head and leaves the body for read or read_to_end, though
            // body bytes that arrived with the head may already be in pending_.
            while (!head_done_ && !done_) {
                auto stepped = step(deadline, true);
                if (!stepped) return stepped;
            }
            // The transfer ended before a complete head came in, so there is no status to report.
            if (!head_done_) return fail(error_text());
            if (!options_.follow_redirects || !is_redirect(status_)) return {};

            std::optional<std::string> location;
            // Only the first Location counts when a server sends several.
            for (const auto& [name, value] : headers_)
                if (!location && ascii_iequals(name, "Location")) location = value;
            if (!location) return {};  // a 3xx without Location is final
            // The count is of redirects already followed: the original request runs with 0, ten
            // redirects are followed, and an eleventh fails.
            if (redirects == 10) return fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));

            // libcurl resolves the Location against the current URL; the result is
            // then normalised by our rules. What does not parse goes to libcurl as it
            // is and fails there with libcurl's message.
            auto resolved = resolve_location(url, *location);
            if (!resolved) return std::move(resolved).take_error();
            auto next = parse_url(*resolved);
            url = next ? next->href() : *resolved;
            // A URL that does not parse gets an empty origin, which differs from that of a parsed
            // URL, so the credentials are dropped for it.
            const std::string next_origin = next ? origin_of(*next) : std::string();
            // A 303 turns any method but HEAD into GET, while 301 and 302 do so only for POST: a
            // PUT answered with 301 is sent again as a PUT with its body. 307 and 308 keep method
            // and body. The Content-Type goes with the body it described.
            if (status_ == 303 || ((status_ == 301 || status_ == 302) && request.method == "POST")) {
                if (request.method != "HEAD") request.method = "GET";
                request.body.reset();
                std::erase_if(request.headers, [](const auto& h) { return ascii_iequals(h.first, "Content-Type"); });
            }
            if (next_origin != origin) {
                // Once removed, these headers stay away for the rest of the chain, even if a later
                // hop leads back to the first origin.
                std::erase_if(request.headers, [](const auto& h) {
                    return ascii_iequals(h.first, "Authorization") || ascii_iequals(h.first, "Cookie");
                });
            }
            origin = next_origin;
            // Must come after the last use of status_ and headers_, which it clears, and before
            // open, which overwrites the handle pointers without freeing them.
            close_handles();
        }
    }

    // Gives at most kMaxReadSize bytes, and often fewer than asked for, as it returns as soon as
    // anything is buffered. The timeout starts afresh with each call, so a long download may take
    // longer than options_.timeout in total as long as bytes keep coming.
    Result<std::size_t> read(char* buffer, std::size_t size) {
        size = std::min(size, kMaxReadSize);
        const auto deadline = Clock::now() + options_.timeout;
        while (available() == 0 && !done_) {
            // Nothing is buffered any more but libcurl still holds data back; without the resume
            // no further byte would arrive.
            if (paused_) {
                resume();
                continue;
            }
            auto stepped = step(deadline);
            if (!stepped) return std::move(stepped).take_error();
        }
        // Buffered bytes are handed out before a failure is looked at, so the caller gets all that
        // arrived and sees the error on a later call.
        if (available() > 0) {
            const std::size_t n = std::min(size, available());
            std::memcpy(buffer, pending_.data() + offset_, n);
            offset_ += n;
            return n;
        }
        if (result_ != CURLE_OK) return fail(error_text());
        return std::size_t{0};
    }

    // Unlike read, a single deadline covers the whole rest of the body. It starts from what read
    // has left, so bytes already taken are neither returned nor counted.
    Result<std::string> read_to_end(std::size_t max_bytes) {
        const auto deadline = Clock::now() + options_.timeout;
        std::string body;
        while (true) {
            if (available() > 0) {
                // Checked before appending, so body never grows past the cap. With a cap of 10 and
                // 8 bytes held, 2 more are accepted and 3 more fail.
                if (body.size() + available() > max_bytes)
                    return fail("response body is larger than " + std::to_string(max_bytes) + " bytes");
                body.append(pending_, offset_, std::string::npos);
                offset_ = pending_.size();
                continue;
            }
            if (done_) break;
            if (paused_) {
                resume();
                continue;
            }
            auto stepped = step(deadline);
            if (!stepped) return std::move(stepped).take_error();
        }
        if (result_ != CURLE_OK) return fail(error_text());
        return body;
    }

    int status() const { return static_cast<int>(status_); }
    std::optional<std::uint64_t> content_length() const { return content_length_; }
    const std::string& url() const { return effective_url_; }
    const Headers& headers() const { return headers_; }

private:
    // Bytes before offset_ have been handed out already; on_body or resume drops them later.
    std::size_t available() const { return pending_.size() - offset_; }

    // libcurl's detailed message is preferred; the general text for the result code serves when
    // the buffer was left empty.
    std::string error_text() const {
        return errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    }

    // Also resets the state of the hop, so that the next open starts clean. The easy handle leaves
    // the multi handle before either is destroyed, and the header list is freed after the easy
    // handle that refers to it. content_length_ and effective_url_ are kept, and finish_head
    // overwrites them.
    void close_handles() {
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        if (header_list_) curl_slist_free_all(header_list_);
        easy_ = nullptr;
        multi_ = nullptr;
        header_list_ = nullptr;
        head_done_ = done_ = paused_ = false;
        result_ = CURLE_OK;
        status_ = 0;
        headers_.clear();
        pending_.clear();
        offset_ = 0;
        errbuf_[0] = 0;
    }

    // Sets up one hop without sending anything yet; the first step does that. On failure the
    // handles made so far stay in the members, for close_handles to free.
    Result<void> open(const Request& request, const std::string& url, bool https_only) {
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        if (!easy_ || !multi_) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
        // libcurl does not copy CURLOPT_POSTFIELDS data, so the body is kept in a member that
        // lives as long as the handle.
        body_ = request.body.value_or(std::string());

        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts, which would affect the whole program
        // and its other threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https");
        // start follows redirects itself, since it changes the method and drops headers by its own
        // rules.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps a proxy's reply to CONNECT away from on_header, which is meant to see only the
        // server's own heads.
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxReadSize));

        if (request.method == "GET") {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            // A HEAD set through CURLOPT_CUSTOMREQUEST would change only the word sent, and
            // libcurl would then wait for a body that never comes.
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.body) {
            // With the size given, a body that holds NUL bytes is sent whole instead of being
            // measured as a C string.
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        }

        // libcurl adds "Accept: */*" (and "Expect" for large bodies, a form
        // Content-Type for POST) unless told otherwise; an empty value removes them.
        bool has_accept = false, has_expect = false, has_type = false;
        for (const auto& [name, value] : request.headers) {
            has_accept = has_accept || ascii_iequals(name, "Accept");
            has_expect = has_expect || ascii_iequals(name, "Expect");
            has_type = has_type || ascii_iequals(name, "Content-Type");
            // libcurl's notation for a header without a value is "Name;", whereas "Name:" would
            // remove the header instead of sending it.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list_ = curl_slist_append(header_list_, line.c_str());
        }
        if (!has_accept) header_list_ = curl_slist_append(header_list_, "Accept:");
        if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");
        if (!has_type && request.body) header_list_ = curl_slist_append(header_list_, "Content-Type:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

        if (!options_.use_proxy) {
            // An empty string turns proxies off, while leaving the option unset would let libcurl
            // read the proxy variables from the environment.
            curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        } else {
            // The scheme of this hop picks the variables, so a redirect from http to https may go
            // through another proxy. The case is ignored because a URL that did not parse arrives
            // here as it was received.
            const bool https = ascii_lower(url.substr(0, 6)) == "https:";
            proxy_ = https ? env_first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                           : env_first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
            no_proxy_ = env_first({"no_proxy", "NO_PROXY"});
            curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());
            curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_.c_str());
        }

        if (!extra_ca_pem_.empty()) {
            curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
            curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &extra_ca_pem_);
        }

        const CURLMcode added = curl_multi_add_handle(multi_, easy_);
        if (added != CURLM_OK) return fail(curl_multi_strerror(added));
        return {};
    }

    // One round of work: let libcurl run, then wait for the sockets (or the
    // deadline, or the program's end). Fails when the deadline passes or the
    // program ends.
    Result<void> step(Clock::time_point deadline, bool for_head = false) {
        // Looked at on each round, so a request to end the program stops the transfer after the
        // next wake-up at the latest.
        if (cancel::requested()) return fail(cancel::kCancelledText);
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                done_ = true;
                // msg belongs to the multi handle and is valid only until later calls on it, so
                // the result is copied out now.
                result_ = msg->data.result;
                // Covers a transfer that succeeded without on_header having completed the head;
                // otherwise it does nothing.
                if (result_ == CURLE_OK) finish_head();
            }
        }
        // Comes before the deadline check, so work that finishes in the last round counts as
        // success and not as a timeout.
        if (done_ || (for_head ? head_done_ : available() > 0)) return {};
        const auto now = Clock::now();
        if (now >= deadline) return fail(timeout_text());
        // While paused no body data can come in, so waiting on the sockets would only lose time;
        // the caller has to resume first.
        if (paused_) return {};
        // Rounded up by one: with 0.4 ms left the cast gives 0, and a wait of 0 would spin until
        // the deadline instead of sleeping 1 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        curl_waitfd ending{cancel::fd(), CURL_WAIT_POLLIN, 0};
        // The extra descriptor wakes the wait when the program is to end. The cap of 1000 ms means
        // the cancel flag is looked at about once a second even without that descriptor; with 2500
        // ms left, the wait is split over several rounds.
        mc = curl_multi_poll(multi_, &ending, ending.fd >= 0 ? 1 : 0,
                             static_cast<int>(std::min<long long>(left, 1000)), nullptr);
        if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
        return {};
    }

    void resume() {
        // Cleared before curl_easy_pause, because that call may run on_body at once, and on_body
        // may set the flag again.
        paused_ = false;
        if (offset_ == pending_.size()) {
            pending_.clear();
            offset_ = 0;
        }
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }

    // Takes the facts of the response from libcurl once. Later calls return early, so the blank
    // line after trailers, or the end of the transfer, changes nothing.
    void finish_head() {
        if (head_done_) return;
        head_done_ = true;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
        curl_off_t length = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl reports -1 when the length is unknown, as with a chunked body; that becomes no
        // value, which differs from a known length of 0.
        content_length_ = length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
        char* effective = nullptr;
        curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
        effective_url_ = effective ? effective : "";
    }

    // libcurl calls this once per header line, line ending included. Anything but n as the return
    // value would abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        if (line.substr(0, 5) == "HTTP/") {
            // A status line starts a new head, so the headers of an interim response such as 100
            // or 103 do not mix with those of the final one.
            self->headers_.clear();
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
            // Interim 1xx heads are passed over and the wait goes on; 101 is the exception, since
            // no further HTTP head follows it.
            if (code >= 200 || code == 101) self->finish_head();
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            self->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        return n;
    }

    // Called from within curl_multi_perform or curl_easy_pause. Pausing takes none of the bytes:
    // libcurl keeps them and delivers the same data again after resume, so nothing is lost and the
    // buffer stays bounded.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (self->available() >= kMaxReadSize) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Drops the part already read before appending, so that pending_ does not grow with the
        // length of the whole download.
        if (self->offset_ > 0) {
            self->pending_.erase(0, self->offset_);
            self->offset_ = 0;
        }
        self->pending_.append(data, n);
        return n;
    }

    const ClientOptions options_;
    std::string extra_ca_pem_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* header_list_ = nullptr;
    // libcurl writes into this buffer and holds pointers to this object for its callbacks, so a
    // Transfer must stay at one address once open has run.
    char errbuf_[CURL_ERROR_SIZE] = {};
    std::string body_, proxy_, no_proxy_;

    // head_done_ means status and headers can be used, done_ that libcurl has finished and result_
    // is final, paused_ that on_body refused data and resume is due.
    bool head_done_ = false, done_ = false, paused_ = false;
    CURLcode result_ = CURLE_OK;
    long status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::string effective_url_;
    Headers headers_;
    std::string pending_;
    std::size_t offset_ = 0;
};

// ------------------------------------------------------------------ Response

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defaulted here, where Transfer is a complete type, as its destruction requires. Moving passes on
// only the pointer, so the addresses libcurl holds stay valid; a moved-from Response may only be
// destroyed or assigned to.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status(); }
std::optional<std::uint64_t> Response::content_length() const { return transfer_->content_length(); }
const std::string& Response::url() const { return transfer_->url(); }
const Headers& Response::headers() const { return transfer_->headers(); }
// Names compare without regard to case and the first match wins; a header sent several times can
// be read in full through headers().
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : transfer_->headers())
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}
Result<std::size_t> Response::read(char* buffer, std::size_t size) { return transfer_->read(buffer, size); }
Result<std::string> Response::read_to_end(std::size_t max_bytes) { return transfer_->read_to_end(max_bytes); }

// ------------------------------------------------------------------ Client

Client::Client(ClientOptions options, std::string extra_ca_pem)
    : options_(std::move(options)), extra_ca_pem_(std::move(extra_ca_pem)) {}

// Can be called from several threads and any number of times. The outcome of the single attempt is
// kept, so after a failure every later call reports the same error without trying again.
Result<void> initialise() {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return fail(curl_easy_strerror(init));
    return {};
}

Result<Client> Client::create(ClientOptions options) {
    if (auto ready = initialise(); !ready) return std::move(ready).take_error();
    std::string pem;
    if (!options.extra_ca_file.empty()) {
        // Read once here, so a missing or unreadable file fails at creation. Whether it holds
        // usable certificates shows only when a TLS connection is set up.
        ReadError error{};
        auto text = read_file(options.extra_ca_file, &error);
        if (!text) return fail(std::string(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)) + ": " + error.message);
        pem = std::move(*text);
    }
    return Client(std::move(options), std::move(pem));
}

// Returns once the final head is in. An error status such as 404 is still a success here; only a
// transfer that could not get that far fails, and its handles are then freed with the Transfer.
Result<Response> Client::send(Request request) const {
    auto transfer = std::make_unique<Transfer>(options_, extra_ca_pem_);
    auto started = transfer->start(std::move(request));
    if (!started) return std::move(started).take_error();
    return Response(std::move(transfer));
}

Result<Response> Client::get(std::string_view url, Headers headers) const {
    Request request;
    request.url = std::string(url);
    request.headers = std::move(headers);
    return send(std::move(request));
}

Result<Response> Client::post(std::string_view url, std::string body, std::string_view content_type,
                              Headers headers) const {
    Request request;
    request.method = "POST";
    request.url = std::string(url);
    // A Content-Type among the caller's headers is added beside this one and does not replace it.
    request.headers.emplace_back("Content-Type", std::string(content_type));
    for (auto& h : headers) request.headers.push_back(std::move(h));
    request.body = std::move(body);
    return send(std::move(request));
}

// ------------------------------------------------------------------ reason phrases

std::optional<std::string_view> reason_phrase(int status) {
    // The views point at string literals, so they stay valid for the life of the program. Codes
    // not listed, such as 306, give no value.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

// Always gives some text: 404 becomes "404 Not Found", and an unlisted 299 becomes "299 <unknown
// status code>".
std::string status_text(int status) {
    const auto phrase = reason_phrase(status);
    return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

}  // namespace ambrel::http
