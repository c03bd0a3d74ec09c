// The process entry of ambrel-codex.
#include "lib/run.hpp"

int main(int argc, char** argv) { ambrel::run(ambrel::run_options_from_args(argc, argv)); }
