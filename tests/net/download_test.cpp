// The common download path against the loopback test server: what a body
// without a length may cost in progress reports and in disk space.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/download.hpp"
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

}  // namespace

// A fast body without a length neither floods the caller with reports (the first
// read, at most one per 100 ms after it, and the final count) nor fills the disk:
// past the cap it stops with an error and leaves nothing in the folder.
TEST(Download, BodiesWithoutLengthNeitherFloodNorFillTheDisk) {
    ScopedHome home;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home.unset(name);
    const fs::path folder = home.root() / "downloads";
    fs::create_directories(folder);
    const fs::path target = folder / "package.bin";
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
