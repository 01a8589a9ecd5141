// Replays saved fuzzer inputs through a harness without libFuzzer: every file
// named on the command line, and every regular file inside a named directory
// (recursively, in name order, hidden files left out), is passed once to
// LLVMFuzzerTestOneInput in a heap block of exactly its size. A crash, an
// abort or a sanitizer report ends the process with the name of the input
// that caused it on stderr.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "replay_platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

// Name of the input being run, for the death reports below. Fixed storage so
// the signal handler reads it without allocating.
char current_input[4096];

void report_current_input() {
    if (current_input[0] == '\0') return;
    const char prefix[] = "\nreplay: failing input: ";
    replay_platform::write_stderr(prefix, sizeof prefix - 1);
    replay_platform::write_stderr(current_input, std::strlen(current_input));
    replay_platform::write_stderr("\n", 1);
}

// Per-input time limit in seconds, 0 for none.
unsigned time_limit = 0;

void on_time_limit() {
    const char message[] = "\nreplay: an input ran longer than the time limit";
    replay_platform::write_stderr(message, sizeof message - 1);
    report_current_input();
    replay_platform::exit_now(70);
}

// abort() and __builtin_trap() are not sanitizer deaths: name the input, then
// let the signal take its default course.
void on_fatal_signal(int signal_number) {
    report_current_input();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

bool read_file(const fs::path& path, std::vector<char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void collect(const fs::path& path, std::vector<fs::path>& inputs) {
    if (fs::is_directory(path)) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            // Hidden files (.gitkeep) are not inputs.
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        inputs.insert(inputs.end(), found.begin(), found.end());
    } else {
        inputs.push_back(path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first_input = 1;
    if (argc > 1 && std::strncmp(argv[1], "-timeout=", 9) == 0) {
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(argv[1] + 9, &end, 10);
        if (end == argv[1] + 9 || *end != '\0' || seconds > 86400) {
            std::fprintf(stderr, "replay: bad time limit: %s\n", argv[1]);
            return 2;
        }
        time_limit = static_cast<unsigned>(seconds);
        first_input = 2;
    }
    if (argc <= first_input) {
        std::fprintf(stderr, "usage: %s [-timeout=SECONDS] FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    replay_platform::on_sanitizer_death(report_current_input);
    std::signal(SIGABRT, on_fatal_signal);
    std::signal(SIGILL, on_fatal_signal);
    std::signal(SIGFPE, on_fatal_signal);

    std::vector<fs::path> inputs;
    for (int i = first_input; i < argc; ++i) {
        if (!fs::exists(argv[i])) {
            std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
            return 2;
        }
        collect(argv[i], inputs);
    }

    std::vector<char> bytes;
    for (const fs::path& path : inputs) {
        if (!read_file(path, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
            return 2;
        }
        std::snprintf(current_input, sizeof current_input, "%s", path.string().c_str());
        // An exact-size copy, so a read one byte past the input is reported.
        std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]);
        if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
        replay_platform::start_time_limit(time_limit, on_time_limit);
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
        replay_platform::stop_time_limit();
    }
    current_input[0] = '\0';
    std::printf("%s: replayed %zu inputs, no failures\n", argv[0], inputs.size());
    return 0;
}
