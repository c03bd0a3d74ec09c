// Shared pieces of the self-update suites: an application handle that records
// events, a home folder in a temporary place without proxies, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "command/app_handle.hpp"
#include "scoped_env.hpp"

namespace updtest {

class RecordingApp final : public ambrel::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        events.emplace_back(std::string(event), payload.dump());
    }
    std::vector<std::pair<std::string, std::string>> events;
};

// A temporary home (HOME, XDG_*, TMPDIR) and no proxy from the machine's settings.
class TestHome : public ScopedHome {
public:
    TestHome() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            unset(name);
        std::filesystem::create_directories(root() / "tmp");
    }
    std::filesystem::path cache() const { return root() / "data" / "com.tessaly" / "updates"; }
};

inline std::string sha256_of(const std::string& data) {
    ambrel::Sha256 h;
    h.update(data.data(), data.size());
    return h.hex_digest();
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void put(const std::filesystem::path& path, const std::string& data, mode_t mode = 0700) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> list(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Waits for a condition that a started process brings about; a generous bound only
// keeps a broken build from hanging, it measures nothing.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 1500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace updtest
