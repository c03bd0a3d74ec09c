// Real DevTools peers for localiser tests: headless Chromium with a
// remote-debugging port and Node with an inspector port, each started in its
// own session on 127.0.0.1 and stopped (the whole process group) on
// destruction. Also: reading the diagnostics log, and waiting for an event.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "diagnostics/diagnostics.hpp"
#include "native_menu/localizer.hpp"

extern char** environ;

namespace peers {

namespace fs = std::filesystem;

inline std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Polls until `ready` holds or the generous bound passes; the bound only keeps a
// broken run from hanging, it asserts nothing about speed.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::seconds bound = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every record of the diagnostics log, in order.
inline std::vector<nlohmann::json> log_events() {
    std::vector<nlohmann::json> out;
    std::ifstream in(ambrel::diagnostic_log_path());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

inline std::vector<nlohmann::json> events_named(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& e : log_events()) {
        if (e["event"] == name) out.push_back(e);
    }
    return out;
}

inline std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : log_events()) out.push_back(e["event"].get<std::string>());
    return out;
}

// A child process in its own session; the destructor ends its process group.
class Process {
public:
    Process() = default;
    // Standard output and error go to `output` when given (browsers are chatty);
    // standard error goes to `errors` instead when that is given too.
    explicit Process(const std::vector<std::string>& argv, const fs::path& output = {}, const fs::path& errors = {}) {
        std::vector<std::string> owned = argv;
        std::vector<char*> raw;
        for (auto& a : owned) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (errors.empty()) posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        if (!errors.empty()) posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawnp(&pid_, raw[0], &actions, &attr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }
    bool running() const { return pid_ > 0; }
    // Forgets a child that the caller has already waited for.
    void release() { pid_ = -1; }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The headless browser flags of every Chromium peer.
inline std::vector<std::string> chromium_flags(const fs::path& profile) {
    return {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile.string()};
}

// A page whose visible texts are menu texts of the app.
inline const char* kEnglishPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>peer</title></head><body>
<nav>
  <button id="settings">  Settings  </button>
  <span id="view">View</span>
  <span id="git">Git</span>
  <span id="mcp">MCP servers</span>
  <span id="search" title="Search chats">Search</span>
  <input id="field" placeholder="Do anything">
  <textarea id="area">Settings</textarea>
  <div contenteditable="true"><span id="editable">Settings</span></div>
  <div contenteditable=""><span id="editable-empty">Settings</span></div>
  <pre id="pre">Plain words</pre>
  <span id="other">Unlisted words</span>
</nav>
</body></html>
)HTML";

// Headless Chromium on a free port showing kEnglishPage, or the page at
// `start_url` when one is given.
class Chromium {
public:
    explicit Chromium(const fs::path& folder, const std::string& start_url = {}) : folder_(folder) {
        // Chromium keeps its singleton socket under TMPDIR, which must exist.
        if (const char* tmp = std::getenv("TMPDIR")) fs::create_directories(tmp);
        write_text_file(folder / "page.html", kEnglishPage);
        auto argv = chromium_flags(folder / "profile");
        argv.insert(argv.begin(), "chromium");
        argv.push_back("--remote-debugging-address=127.0.0.1");
        argv.push_back("--remote-debugging-port=0");
        argv.push_back("--no-proxy-server");
        argv.push_back(start_url.empty() ? "file://" + (folder / "page.html").string() : start_url);
        process_ = std::make_unique<Process>(argv, folder / "chromium.log");
        const auto port_file = folder / "profile" / "DevToolsActivePort";
        wait_until([&] {
            const auto text = read_text_file(port_file);
            if (text.find('\n') == std::string::npos) return false;
            port_ = static_cast<std::uint16_t>(std::stoi(text.substr(0, text.find('\n'))));
            return true;
        });
    }
    std::uint16_t port() const { return port_; }
    // Ends the browser; its DevTools connections close with it.
    void stop() { process_->stop(); }

private:
    fs::path folder_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

// A fake "electron" module for a Node main process: Menu keeps the application
// menu and writes its labels (depth first) to labels.json on every set.
inline void write_fake_electron(const fs::path& folder) {
    write_text_file(folder / "node_modules" / "electron" / "index.js", R"JS(
const fs = require("fs");
const path = require("path");
const item = (label, children) => ({ label, submenu: children ? { items: children } : undefined });
let current = {
  items: [
    item("File", [item("New Window"), item("Settings\u2026"), item(" Settings..."), item("Quit Codex")]),
    item("View", [item("Zoom In"), item("Unknown Entry")]),
    item("Help", [item("What's new")]),
  ],
};
const labels = (menu) => {
  const out = [];
  const walk = (i) => { out.push(i.label); if (i.submenu) i.submenu.items.forEach(walk); };
  menu.items.forEach(walk);
  return out;
};
const Menu = {
  getApplicationMenu: () => current,
  setApplicationMenu: (menu) => {
    current = menu;
    fs.writeFileSync(path.join(__dirname, "..", "..", "labels.json"), JSON.stringify(labels(menu)));
  },
};
module.exports = { Menu };
)JS");
}

// Node with its inspector on a free port, running main.js from `folder` (so
// node_modules there is what the main module's require finds).
class NodeInspector {
public:
    NodeInspector(const fs::path& folder, bool with_electron) {
        if (with_electron) write_fake_electron(folder);
        write_text_file(folder / "main.js", R"JS(
const fs = require("fs");
fs.writeFileSync(__dirname + "/inspector-url.tmp", require("inspector").url());
fs.renameSync(__dirname + "/inspector-url.tmp", __dirname + "/inspector-url");
setInterval(() => {}, 1000);
)JS");
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"node", "--inspect=127.0.0.1:0", (folder / "main.js").string()},
            folder / "node.log");
        wait_until([&] { return fs::exists(folder / "inspector-url"); });
        const auto url = read_text_file(folder / "inspector-url");  // ws://127.0.0.1:PORT/uuid
        const auto colon = url.find(':', 5);
        port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    }
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

// Evaluates an expression on the first page target of a Chromium peer and gives
// the value it returns.
inline nlohmann::json evaluate_in_page(std::uint16_t port, const std::string& expression) {
    ambrel::http::ClientOptions options;
    options.use_proxy = false;
    auto client = ambrel::http::Client::create(options);
    auto response_head = client->get("http://127.0.0.1:" + std::to_string(port) + "/json/list");
    if (!response_head) return nullptr;
    auto list = response_head->read_to_end(1 << 20);
    if (!list) return nullptr;
    auto targets = ambrel::read_inspector_targets(*list);
    if (!targets) return nullptr;
    for (const auto& t : *targets) {
        if (t.type != "page") continue;
        if (!t.webSocketDebuggerUrl) continue;
        auto connection = ambrel::CdpConnection::open(*t.webSocketDebuggerUrl, std::chrono::seconds(60));
        if (!connection) return nullptr;
        auto response = ambrel::send_cdp_command(*connection, 7, "Runtime.evaluate",
                                         {{"expression", expression}, {"returnByValue", true}});
        return response ? (*response)["result"]["result"]["value"] : nlohmann::json(response.error());
    }
    return nullptr;
}

}  // namespace peers
