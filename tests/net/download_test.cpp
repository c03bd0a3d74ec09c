// The common download path against the loopback test server: what a body
// without a length may cost in progress reports and in disk space.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "common/download.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "scoped_env.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using ambrel::testing::Reply;
using ambrel::testing::TestServer;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// A folder to download into, with no proxy in the way.
class Download : public ::testing::Test {
protected:
    Download() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home.unset(name);
        fs::create_directories(folder);
    }
    ScopedHome home;
    const fs::path folder = home.root() / "downloads";
    const fs::path target = folder / "package.bin";
};

}  // namespace

// A fast body without a length neither floods the caller with reports (the first
// read, at most one per 100 ms after it, and the final count) nor fills the disk:
// past the cap it stops with an error and leaves nothing in the folder.
TEST_F(Download, BodiesWithoutLengthNeitherFloodNorFillTheDisk) {
    TestServer server;
    const std::uint64_t size = 48 * 1024 * 1024;
    server.route("/big.bin", Reply::generated(size, Reply::Framing::close_delimited));

    for (const bool report_end : {false, true}) {
        SCOPED_TRACE(report_end ? "with the end reported again" : "without the end reported again");
        ambrel::download::Options options;
        options.report_end = report_end;
        std::vector<std::uint64_t> counts;
        const auto start = std::chrono::steady_clock::now();
        auto got = ambrel::download::fetch(server.url("/big.bin"), target, options,
                                           [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                                               EXPECT_FALSE(total);
                                               counts.push_back(downloaded);
                                           });
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(got) << got.detail;
        EXPECT_EQ(got.file->sha256(), ambrel::testing::generated_sha256(size));
        ASSERT_GE(counts.size(), 2u);
        EXPECT_GT(counts.front(), 0u);
        EXPECT_LE(counts.front(), ambrel::http::kMaxReadSize) << "the first read is reported";
        EXPECT_EQ(counts.back(), size) << "the final count always goes out";
        const std::size_t allowed = 2 + (report_end ? 1 : 0) + static_cast<std::size_t>(elapsed / 100ms);
        EXPECT_LE(counts.size(), allowed) << "reports for a body of " << size << " bytes";
    }

    ambrel::download::Options capped;
    capped.max_unsized_body = 8 * 1024 * 1024;
    auto got = ambrel::download::fetch(server.url("/big.bin"), folder / "other.bin", capped, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.step, ambrel::download::Step::read);
    EXPECT_EQ(got.detail, "a body without Content-Length may not exceed 8388608 bytes");
    EXPECT_TRUE(names_in(folder).empty()) << "nothing is left behind";
}

// Two downloads into one folder at once, of one target or of two: each writes
// a temporary file of its own, so each commits exactly the bytes that it wrote
// and hashed, and the one that is still writing is never taken for a leftover
// by the other's sweep of the folder. Both once wrote one fixed name: the
// second removed the first's file, whose commit then failed.
TEST_F(Download, TwoDownloadsIntoOneFolderCommitTheirOwnBytes) {
    TestServer server;
    const std::uint64_t first_size = 300'000;
    const std::string second_body(200'000, 'b');
    std::atomic<bool> release{false};
    server.route("/first.bin", [&](const auto&) {
        // Held back until the second download is committed (a deadline only against a hang).
        for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
        return Reply::generated(first_size);
    });
    server.route("/second.bin", Reply::json(second_body));
    auto content = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };

    for (const bool same_target : {false, true}) {
        SCOPED_TRACE(same_target ? "one target" : "two targets");
        fs::remove_all(folder);
        fs::create_directories(folder);
        release = false;
        server.clear_requests();
        const fs::path second_target = same_target ? target : folder / "other.bin";
        ambrel::download::Outcome first;
        std::thread runner([&] { first = ambrel::download::fetch(server.url("/first.bin"), target, {}, nullptr); });
        for (int i = 0; i < 3000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        auto second = ambrel::download::fetch(server.url("/second.bin"), second_target, {}, nullptr);
        ASSERT_TRUE(second) << second.detail;
        ambrel::Sha256 hash;
        hash.update(second_body.data(), second_body.size());
        EXPECT_EQ(second.file->sha256(), hash.hex_digest());
        const auto second_saved = second.file->commit(0644);
        EXPECT_TRUE(second_saved) << second_saved.error();
        EXPECT_EQ(content(second_target), second_body);

        release = true;
        runner.join();
        ASSERT_TRUE(first) << first.detail;
        EXPECT_EQ(first.file->sha256(), ambrel::testing::generated_sha256(first_size));
        const auto first_saved = first.file->commit(0644);
        ASSERT_TRUE(first_saved) << first_saved.error();
        EXPECT_EQ(ambrel::sha256_file(target).value(), ambrel::testing::generated_sha256(first_size));
        auto names = names_in(folder);
        std::sort(names.begin(), names.end());
        const std::vector<std::string> expected =
            same_target ? std::vector<std::string>{"package.bin"} : std::vector<std::string>{"other.bin", "package.bin"};
        EXPECT_EQ(names, expected);
        if (!same_target) {
            EXPECT_EQ(content(second_target), second_body);
        }
    }
}
