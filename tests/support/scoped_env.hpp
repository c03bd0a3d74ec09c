// Test helpers for the process environment.
//   ScopedEnv  — sets/unsets variables for one test and restores them afterwards.
//   ScopedHome — a ScopedEnv that points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and
//                TMPDIR into a fresh temporary folder (removed afterwards) and
//                unsets USERPROFILE and CODEX_HOME, so no test touches the real
//                home folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class ScopedHome : public ScopedEnv {
public:
    ScopedHome() {
        // The base is taken once, before any ScopedHome points TMPDIR elsewhere.
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::string tmpl = (base / "ambrel-home-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        set("HOME", (root_ / "home").string());
        set("XDG_DATA_HOME", (root_ / "data").string());
        set("XDG_CONFIG_HOME", (root_ / "config").string());
        set("TMPDIR", (root_ / "tmp").string());
        unset("USERPROFILE");
        unset("CODEX_HOME");
    }
    ~ScopedHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};
