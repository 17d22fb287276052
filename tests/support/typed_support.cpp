#include "support/typed_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Log.h"

namespace typed_test {

std::unique_ptr<IConfiguration> make_config(KeyValues const& pairs, KeyValues const& overrides) {
    auto cfg = std::make_unique<IConfiguration>();
    for (auto const& [k, v] : pairs) {
        cfg->add_pair_if_not_exists(k, v);
    }
    for (auto const& [k, v] : overrides) {
        cfg->add_to_overrides(k, v);
    }
    return cfg;
}

std::unique_ptr<IConfiguration> load_fixture(std::string const& file_name) {
    std::ifstream in(std::string(ZT_TEST_DATA_DIR) + "/typed/" + file_name);
    if (!in) {
        throw std::runtime_error("fixture not found: " + file_name);
    }
    KeyValues pairs;
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        auto const eq = line.find('=');
        if (eq != std::string::npos) {
            pairs.emplace_back(section + ":" + line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return make_config(pairs);
}

std::vector<std::string> debug1_lines_of(std::function<void()> const& action) {
    char path[] = "/tmp/zt_typed_logXXXXXX";
    int const fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    pid_t const pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        // The level is fixed by the first use of the log in a process; a parent that already
        // logged leaves nothing to capture.
        if (Log1::create_with_level(Log1::Level::Debug1).level() != Log1::Level::Debug1) {
            _exit(3);
        }
        action();
        std::fflush(stderr);
        _exit(0);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    unlink(path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        throw std::runtime_error("the log level of this process was fixed before the capture: capture first");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("log capture child failed");
    }
    return lines;
}

} // namespace typed_test
