#pragma once
// Runs a function in a forked child with its stdout and stderr captured, and hands back
// both texts together with a result text the function returns.

#include <functional>
#include <string>

namespace testcap {

struct Captured {
    int status = -1;       // exit code of the child (0 when the function returned)
    std::string out;       // what it wrote to stdout
    std::string err;       // what it wrote to stderr
    std::string result;    // the function's answer
};

Captured run_captured(const std::function<std::string()>& fn);

// A fresh temporary directory, removed with its files when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();

private:
    std::string old_;
};

}  // namespace testcap
