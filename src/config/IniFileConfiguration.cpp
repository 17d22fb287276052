/*
 * Turns an ini file into the store's "section:name" map and swaps that map in as a whole.
 * Construction and later reloads take the same path: reset() opens the file, parse() builds a
 * separate map byte by byte, and only a complete result replaces `pairs`, while the pairs before
 * it become `snapshot`. Opening and parsing run before either lock is taken, so readers wait only
 * for the exchange, and a failed parse leaves the maps untouched.
 */
#include "config/IniFileConfiguration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "api/Exception.h"
#include "api/SetupMistake.h"

namespace {

// State of the scan between two bytes. `key` is also the neutral state after a header, a comment
// or a finished value; `quoted` is entered only from `value`.
enum class State { section, key, value, comment, quoted };

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// `where` is the number that tells the malformations apart in the error text.
[[noreturn]] void bad_inifile(int where) {
    std::string text = "src/IniFileConfiguration[" + std::to_string(where) + "]: Bad inifile";
    throw error::BadConfigurationFile(text.c_str());
}

// Parses the whole file into a new map; raises at the first offending byte.
ConfigMap parse(std::FILE* f) {
    ConfigMap result;
    State state = State::key;
    std::string token;
    std::string section;
    std::string key;
    // try_emplace keeps the first text of a repeated key. The token is emptied so that the next
    // name starts fresh, while `section` stays for the keys that follow.
    auto store = [&] {
        result.try_emplace(section + ":" + key, token);
        token.clear();
    };

    for (int ch; (ch = std::getc(f)) != EOF;) {
        char const c = static_cast<char>(ch);
        // Inside quotes, blanks, ';' and line ends belong to the value. Text before the opening
        // quote stays in front, so ab"c d" gives abc d.
        if (state == State::quoted) {
            if (c == '"') {
                store();
                state = State::key;
            } else {
                token += c;
            }
            continue;
        }
        if (state == State::comment) {
            if (c == '\n') {
                state = State::key;
            }
            continue;
        }
        // Only section, key and value get this far, so each two-way choice of an error number
        // below identifies the state exactly.
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
            break; // blanks count nowhere outside quotes, not even inside names
        case '[':
            if (state == State::key) {
                state = State::section; // a carried-over token starts the section name
            } else {
                bad_inifile(state == State::section ? 124 : 130);
            }
            break;
        case ']':
            if (state == State::section) {
                section.swap(token);
                token.clear();
                state = State::key;
            } else {
                bad_inifile(state == State::key ? 147 : 150);
            }
            break;
        case '=':
            if (state == State::key) {
                key.swap(token);
                token.clear();
                state = State::value;
            } else {
                bad_inifile(state == State::section ? 65 : 73);
            }
            break;
        case ';':
            if (state == State::section) {
                bad_inifile(85);
            }
            if (state == State::value) {
                store();
            }
            state = State::comment;
            break;
        case '"':
            if (state != State::value) {
                bad_inifile(177);
            }
            state = State::quoted;
            break;
        case '\n':
            if (state == State::section) {
                bad_inifile(105);
            }
            if (state == State::value) {
                store();
                state = State::key;
            }
            break;
        default:
            token += c;
            break;
        }
    }
    // A value runs to the end of the file; anything else left open is dropped.
    if (state == State::value) {
        store();
    }
    return result;
}

} // namespace

IniFileConfiguration::IniFileConfiguration(char const* p) : path(p) {
    // The mutex must exist before reset() locks it. The destructor does not run for a constructor
    // that throws, so the handler has to destroy it.
    pthread_mutex_init(&mutex, nullptr);
    try {
        reset();
    } catch (...) {
        pthread_mutex_destroy(&mutex);
        throw;
    }
}

IniFileConfiguration::~IniFileConfiguration() { pthread_mutex_destroy(&mutex); }

void IniFileConfiguration::reset() {
    ConfigMap fresh;
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
        if (!f) {
            // Saved first, because the calls in the next statement may change errno.
            const int reason = errno;
            log_setup_mistake("Cannot read the ini file %s: %s\n", path_as_tried(path).c_str(), std::strerror(reason));
            std::string text = "src/IniFileConfiguration[23]: Could not open file: " + path;
            throw error::BadConfigurationFile(text.c_str());
        }
        fresh = parse(f.get());
    }
    struct Guard {
        pthread_mutex_t* m;
        explicit Guard(pthread_mutex_t* mm) : m(mm) { pthread_mutex_lock(m); }
        ~Guard() { pthread_mutex_unlock(m); }
    } guard(&mutex);
    std::unique_lock lock(maps_mutex);
    snapshot = pairs;
    // `fresh` now holds the earlier pairs; declared before both locks, it is freed only after they
    // are released.
    pairs.swap(fresh);
    if (snapshot.empty()) {
        snapshot = pairs; // first reading (or an empty one before): nothing counts as changed
    }
}

std::string IniFileConfiguration::description() { return "inifile configuration with [" + path + "] as parameter"; }
