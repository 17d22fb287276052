#pragma once
// The internal levelled diagnostic log (stderr), the discarding text stream `Log`, and the
// process-wide user logger sink.
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "ztTDC.h"

class Log1 {
public:
    // Level tags: a message is logged "at" one of them.
    struct Error {};
    struct Info {};
    struct Debug1 {};
    struct Debug2 {};
    struct Debug3 {};
    struct Debug {};

    // A level object prints the tags it overrides and ignores the others.
    class level_iface {
    public:
        virtual ~level_iface() = default;
        virtual void log(const Error&, const char* /*format*/, ...) {}
        virtual void log(const Info&, const char* /*format*/, ...) {}
        virtual void log(const Debug1&, const char* /*format*/, ...) {}
        virtual void log(const Debug2&, const char* /*format*/, ...) {}
        virtual void log(const Debug3&, const char* /*format*/, ...) {}
        virtual void log(const Debug&, const char* /*format*/, ...) {}
    };
    class level_quiet;
    class level_error;
    class level_info;
    class level_debug1;
    class level_debug2;
    class level_debug3;
    class level_debug;

    enum class Level { Quiet, Error, Info, Debug1, Debug2, Debug3, Debug };

    // Maps a `control:Log1Level` word (exact, case-sensitive); anything unknown is Quiet.
    static Level level_from_word(const char* word) noexcept;

    // The singleton; the first call creates it at level Quiet.
    static Log1& instance();
    // Used by the level-setting initialisations: creates the singleton at `level` when it does
    // not exist yet; when it does, its level stays what its creation chose.
    static Log1& create_with_level(Level level);
    static Log1& create_with_level(const char* word) { return create_with_level(level_from_word(word)); }

    level_iface& current() noexcept { return *current_; }
    Level level() const noexcept { return level_; }

    ~Log1();
    Log1(const Log1&) = delete;
    Log1& operator=(const Log1&) = delete;

private:
    explicit Log1(Level level);
    static Log1& get(Level level_if_absent);

    std::unique_ptr<level_iface> error_, info_, debug1_, debug2_, debug3_, debug_, quiet_;
    level_iface* current_;
    Level level_;
};

// The one way code logs: log<Log1::Info>("format %d\n", n) or log<Log1::Info>(Log1::Info{}, ...).
// The format is printf-style; no line break is added.
template <class Tag, class... Args>
inline void log(const Tag& tag, const char* format, Args... args) {
    Log1::instance().current().log(tag, format, args...);
}
template <class Tag, class... Args>
inline void log(const char* format, Args... args) {
    Log1::instance().current().log(Tag{}, format, args...);
}

// A print a configuration key asks for (control:DebugLevel, TDC:printchannels): written as
// given, without a level's prefix, to standard error by the log's writer, whatever
// control:Log1Level says. The key decides; the level decides only the log's own lines.
void log_asked(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text composed here is discarded; it is never written anywhere.
class Log : public std::stringstream {};

// Composes the text and discards it; always 0.
int log_message(const char* tag, const char* text);

namespace Log_ {

// The process-wide user logger: one callable taking two texts. Its sink can be replaced;
// replacing it is serialised by the logger's own mutex, so two threads installing sinks do
// not race.
class Logger {
public:
    using Sink = std::function<void(const char*, const char*)>;
    Logger();
    void operator()(const char* a, const char* b);
    void set_sink(Sink s);
    void set_default_sink();

private:
    std::mutex m_;
    Sink sink_;
};

// Creates the shared logger (default sink "%s: %s\n" on stderr) on first request and returns a
// new reference to it.
std::shared_ptr<Logger> gen();

} // namespace Log_

std::shared_ptr<Log_::Logger> create_logger();
// Installs the application's sink (null: the default sink again); the record's two fields are
// copied, the record itself is not kept. Always 0.
int set_ext_logger(const zt_Logger* l);
