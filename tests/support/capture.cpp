/*
 * Runs a function in a forked child whose stdout and stderr go to files in a temporary directory,
 * and reads them back once the child has ended. The function's answer travels through a third
 * file, because the child's memory is not shared with the parent.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testcap {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

Captured run_captured(const std::function<std::string()>& fn) {
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err"), res = dir.file("res");
    // Text still buffered here would be copied by the fork and flushed again by the child into the
    // captured files.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::string r;
        int code = 0;
        try {
            r = fn();
        } catch (...) {
            // A thrown exception shows as status 3, with an empty result.
            code = 3;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        std::ofstream(res, std::ios::binary) << r;
        // Leaves without running destructors: the child's copy of dir would otherwise remove the
        // files before the parent reads them.
        _exit(code);
    }
    Captured c;
    int st = 0;
    waitpid(pid, &st, 0);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    c.out = slurp(out);
    c.err = slurp(err);
    c.result = slurp(res);
    return c;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/zt_test_XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights on the directory, which would stop remove_all
    // from emptying it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
}

std::string TempDir::read(const std::string& name) const { return slurp(file(name)); }

ScopedCwd::ScopedCwd(const std::string& dir) {
    old_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

}  // namespace testcap
