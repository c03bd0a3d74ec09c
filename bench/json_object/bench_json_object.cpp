// Prints how long the strict reader takes for a JSON object of N members, and the
// time per member, which stays flat while reading is linear in the member count.
//
//   bench_json_object [N ...]     (default: 10000 50000 150000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json_record.hpp"

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtol(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 50000, 150000};
    std::printf("%10s %12s %14s\n", "members", "read ms", "ns per member");
    for (const long n : sizes) {
        std::string text = "{";
        for (long i = 0; i < n; ++i) {
            if (i) text += ",";
            text += "\"member_" + std::to_string(i) + "\":" + std::to_string(i);
        }
        text += "}";
        const auto start = std::chrono::steady_clock::now();
        const auto read = ambrel::jr::read_text(ambrel::jr::any_type(), text);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        if (!read || read->size() != static_cast<std::size_t>(n)) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
        std::printf("%10ld %12.1f %14.1f\n", n, ns.count() / 1e6, static_cast<double>(ns.count()) / n);
    }
    return 0;
}
