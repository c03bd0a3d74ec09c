// Streams a generated body from the loopback test server through the program's
// download path (common/download: into a file while hashing it, fsync'd and
// renamed) and compares the wall time with
//   curl -s -o FILE URL && sha256sum FILE
// on the same body in the same run. Prints each run, the medians and the median
// of the per-run ratios (client / curl).
//
//   bench_download [SIZE_MIB=1024] [RUNS=5]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/download.hpp"
#include "test_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_download: %s\n", what.c_str());
    std::exit(1);
}

// Runs argv (no shell) with stdout to `out_path` (or inherited); returns the exit status.
int run(const std::vector<std::string>& args, const char* out_path = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_path) posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start " + args[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's one download path (temporary file, SHA-256 while streaming,
// fsync, rename).
std::string client_download(const std::string& url, const std::filesystem::path& file) {
    ambrel::download::Options options;
    options.client.timeout = std::chrono::seconds(120);
    options.client.use_proxy = false;
    auto got = ambrel::download::fetch(url, file, options, nullptr);
    if (!got) die(got.detail);
    if (auto saved = got.file->commit(0600); !saved) die(saved.error());
    return got.file->sha256();
}

std::string curl_download(const std::string& url, const std::filesystem::path& file,
                          const std::filesystem::path& sum_file) {
    if (run({"curl", "-s", "--noproxy", "*", "-o", file.string(), url}) != 0) die("curl failed");
    if (run({"sha256sum", file.string()}, sum_file.c_str()) != 0) die("sha256sum failed");
    std::ifstream in(sum_file);
    std::string digest;
    in >> digest;
    return digest;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::uint64_t size = size_mib << 20;

    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/ambrel-bench-XXXXXX";
    if (!::mkdtemp(dir_template.data())) die("cannot create a temporary folder");
    const std::filesystem::path dir = dir_template;

    ambrel::testing::TestServer server;
    server.route("/package.bin", ambrel::testing::Reply::generated(size));
    const std::string url = server.url("/package.bin");
    const std::string expected = ambrel::testing::generated_sha256(size);

    std::printf("body %llu MiB, %d runs, loopback server\n", static_cast<unsigned long long>(size_mib), runs);
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < runs; ++i) {
        double t_ours = 0, t_curl = 0;
        // Alternate the order so neither side always meets a warmer page cache.
        for (int side = 0; side < 2; ++side) {
            const bool client_turn = (side == 0) == (i % 2 == 0);
            const auto start = Clock::now();
            if (client_turn) {
                if (client_download(url, dir / "client.bin") != expected) die("client digest mismatch");
                t_ours = seconds_since(start);
                std::filesystem::remove(dir / "client.bin");
            } else {
                if (curl_download(url, dir / "curl.bin", dir / "curl.sum") != expected) die("curl digest mismatch");
                t_curl = seconds_since(start);
                std::filesystem::remove(dir / "curl.bin");
            }
        }
        ours.push_back(t_ours);
        theirs.push_back(t_curl);
        ratios.push_back(t_ours / t_curl);
        std::printf("run %d: client+sha256 %.3f s, curl+sha256sum %.3f s, ratio %.3f\n", i + 1, t_ours, t_curl,
                    t_ours / t_curl);
    }
    std::filesystem::remove_all(dir);
    std::printf("median: client+sha256 %.3f s (%.0f MiB/s), curl+sha256sum %.3f s\n", median(ours),
                static_cast<double>(size_mib) / median(ours), median(theirs));
    std::printf("median ratio (client / curl): %.3f (target <= 1.1)\n", median(ratios));
    return 0;
}
