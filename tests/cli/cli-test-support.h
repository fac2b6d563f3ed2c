// Shared helpers of the front end's tests: a scratch folder per test, the
// program run as a child process, the encoders found on the machine.
#pragma once

#include "scratch-dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace cli_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path & path, const std::string & bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A 16 kHz mono 16-bit WAV file; samples that are already multiples of
// 1/32768 are written exactly.
inline void write_wav(const fs::path & path, const std::vector<float> & samples) {
    std::string w(44, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&w[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&w[at], &v, 2); };
    std::memcpy(&w[0], "RIFF", 4);
    put32(4, (uint32_t) (36 + 2 * samples.size()));
    std::memcpy(&w[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 16000);
    put32(28, 32000);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(&w[36], "data", 4);
    put32(40, (uint32_t) (2 * samples.size()));
    for (float x : samples) {
        const int16_t v = (int16_t) std::lrint(std::max(-32768.0f, std::min(32767.0f, x * 32768.0f)));
        w.append(reinterpret_cast<const char *>(&v), 2);
    }
    write_file(path, w);
}

using test_support::scratch_dir;

struct run_output {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs program with args; stdin from stdin_file (or /dev/null), extra
// environment entries set (an empty value unsets), in the working folder cwd.
inline run_output run_command(const std::vector<std::string> & argv, const std::string & stdin_file = "",
                              const std::map<std::string, std::string> & env = {}, const std::string & cwd = "") {
    scratch_dir io;
    const std::string out_path = (io / "stdout").string();
    const std::string err_path = (io / "stderr").string();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto & [k, v] : env) {
            if (v.empty()) {
                unsetenv(k.c_str());
            } else {
                setenv(k.c_str(), v.c_str(), 1);
            }
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char *> args;
        for (const std::string & a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    run_output r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// The program under test with the given arguments.
inline run_output run_cli(std::vector<std::string> args, const std::string & stdin_file = "",
                          const std::map<std::string, std::string> & env = {}, const std::string & cwd = "") {
    args.insert(args.begin(), CLI_PROGRAM);
    return run_command(args, stdin_file, env, cwd);
}

inline bool have_tool(const std::string & name) {
    return run_command({"sh", "-c", "command -v " + name}).status == 0;
}

#define CLI_REQUIRE_TOOL(name)                                                             \
    do {                                                                                   \
        if (!cli_test::have_tool(name)) {                                                  \
            GTEST_SKIP() << "'" << (name) << "' is not installed (tools/install-deps.sh)"; \
        }                                                                                  \
    } while (0)

// The shipped clips and model, from the source tree (the clips also from the
// reference kit beside the repository, for a checkout without samples/).
inline fs::path samples_dir() {
    const fs::path own = fs::path(CLI_SOURCE_DIR) / "samples";
    return fs::exists(own / "clip01.wav") ? own : fs::path(CLI_SOURCE_DIR) / ".." / "shared" / "refmodel" / "clips";
}

// A sample clip copied into dir (the program writes its results beside it)
// and a stand-in font there for -fp, which the karaoke script only names.
struct clip_and_font {
    fs::path clip;
    std::string font;
};
inline clip_and_font clip_and_font_in(const scratch_dir & dir, const std::string & name) {
    clip_and_font f{dir / name, (dir / "font.ttf").string()};
    fs::copy_file(samples_dir() / name, f.clip);
    write_file(f.font, "any file will do");
    return f;
}
inline fs::path demo_model() { return fs::path(CLI_SOURCE_DIR) / "models" / "demo.en-f16.bin"; }

#define CLI_REQUIRE_FILE(path)                                                 \
    do {                                                                       \
        if (!std::filesystem::exists(path)) {                                  \
            GTEST_SKIP() << (path).string() << " is missing from the checkout"; \
        }                                                                      \
    } while (0)

} // namespace cli_test
