// Helpers for the provider configuration tests: running programs (the headless
// runner, python3's TOML reader, secret-tool) and reading files back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace provider_test {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with `input` on its standard input. `env`, when
// given, replaces the whole environment.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::optional<std::vector<std::string>>& env = std::nullopt,
                                 const std::string& input = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (env) {
            std::vector<char*> envp;
            for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execvpe(args[0], args.data(), envp.data());
        } else {
            ::execvp(args[0], args.data());
        }
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!input.empty()) {
        const ssize_t n = ::write(in[1], input.data(), input.size());
        (void)n;
    }
    ::close(in[1]);
    ProcessResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs `body` in a child process, ended when it has not finished after a
// generous deadline (it waits on something that never comes). Gives the text
// `body` returned, "uncaught " and the text of an exception it threw, or what
// ended it otherwise. The child's memory is capped, so reading without end fails
// soon instead of taking the machine's memory.
inline std::string in_child_within_deadline(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const struct rlimit memory = {rlim_t{2} << 30, rlim_t{2} << 30};
        ::setrlimit(RLIMIT_AS, &memory);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("uncaught ") + e.what();
        }
        const ssize_t n = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    pollfd readable = {pipe_fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool hung = true;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&readable, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) {
            hung = false;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (hung) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (hung) return "the save did not end";
    if (WIFSIGNALED(status)) return "the save ended by signal " + std::to_string(WTERMSIG(status));
    return text;
}

// Runs `argv` under strace, which kills it (SIGKILL) as it enters its `n`th
// rename(2): the files are left as a crash right before that rename leaves
// them. A run with fewer renames completes as usual.
inline ProcessResult run_killed_at_rename(int n, std::vector<std::string> argv,
                                          const std::optional<std::vector<std::string>>& env = std::nullopt) {
    argv.insert(argv.begin(), {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                               "inject=rename:signal=SIGKILL:when=" + std::to_string(n)});
    return run_process(argv, env);
}

// The argument text of a provider command for `provider`.
inline std::string provider_args(const std::string& name, const std::string& base_url, const std::string& key,
                                 const std::string& model = "m") {
    return nlohmann::json{{"provider",
                           {{"name", name},
                            {"base_url", base_url},
                            {"api_key", key},
                            {"protocol", "responses"},
                            {"default_model", model},
                            {"user_agent", "ambrel-test"}}}}
        .dump();
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Debian's python3 (3.11, with tomllib); a python3 earlier in PATH may be another one.
inline const std::string kPython3 = "/usr/bin/python3";

// Parses a TOML file with python3's own reader (tomllib). Gives the document as
// JSON, or the reader's complaint in `error`.
inline std::optional<nlohmann::json> read_toml(const std::filesystem::path& path, std::string* error) {
    static const char* script =
        "import json, sys, tomllib\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    doc = tomllib.load(f)\n"
        "print(json.dumps(doc, default=str))\n";
    const ProcessResult r = run_process({kPython3, "-c", script, path.string()});
    if (r.exit_code != 0) {
        if (error) *error = r.err;
        return std::nullopt;
    }
    return nlohmann::json::parse(r.out);
}

// Every entry below `root`, as paths relative to it, sorted; none when `root` is missing.
inline std::vector<std::string> entries_below(const std::filesystem::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        found.push_back(std::filesystem::relative(it->path(), root).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Every regular file below `root` whose content holds `needle`.
inline std::vector<std::filesystem::path> files_containing(const std::filesystem::path& root,
                                                           const std::string& needle) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file() && slurp(it->path()).find(needle) != std::string::npos) {
            found.push_back(it->path());
        }
    }
    return found;
}

}  // namespace provider_test
