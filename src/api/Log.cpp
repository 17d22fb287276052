#include "api/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "api/DeviceTable.h"
#include "api/zt_api.h"

namespace {

// One lock around the tag and the text: two threads logging at once would otherwise
// interleave one line's tag with the other's text.
void emit(const char* prefix, const char* format, va_list ap) {
    flockfile(stderr);
    std::fputs(prefix, stderr);
    if (format) std::vfprintf(stderr, format, ap);
    funlockfile(stderr);
}

} // namespace

// Each level prints its own tag and the tags of every level below it (the base's overloads
// stay visible beside the one it adds).
#define ZT_LOG_PRINT(Base, Tag, prefix)                                                           \
    using Base::log;                                                                              \
    void log(const Tag&, const char* format, ...) override {                                     \
        va_list ap;                                                                               \
        va_start(ap, format);                                                                     \
        emit(prefix, format, ap);                                                                 \
        va_end(ap);                                                                               \
    }

class Log1::level_quiet : public Log1::level_iface {};
class Log1::level_error : public Log1::level_quiet {
public:
    ZT_LOG_PRINT(Log1::level_quiet, Error, "(EE): ")
};
class Log1::level_info : public Log1::level_error {
public:
    ZT_LOG_PRINT(Log1::level_error, Info, "(II): ")
};
class Log1::level_debug1 : public Log1::level_info {
public:
    ZT_LOG_PRINT(Log1::level_info, Debug1, "(D1): ")
};
class Log1::level_debug2 : public Log1::level_debug1 {
public:
    ZT_LOG_PRINT(Log1::level_debug1, Debug2, "(D2): ")
};
class Log1::level_debug3 : public Log1::level_debug2 {
public:
    ZT_LOG_PRINT(Log1::level_debug2, Debug3, "(D3): ")
};
class Log1::level_debug : public Log1::level_debug3 {
public:
    ZT_LOG_PRINT(Log1::level_debug3, Debug, "(D4): ")
};
#undef ZT_LOG_PRINT

Log1::Level Log1::level_from_word(const char* word) noexcept {
    if (!word) return Level::Quiet;
    static const struct {
        const char* word;
        Level level;
    } words[] = {{"ERROR", Level::Error},   {"INFO", Level::Info},     {"DEBUG1", Level::Debug1},
                 {"DEBUG2", Level::Debug2}, {"DEBUG3", Level::Debug3}, {"DEBUG", Level::Debug}};
    for (const auto& w : words)
        if (std::strcmp(word, w.word) == 0) return w.level;
    return Level::Quiet;
}

Log1::Log1(Level level)
    : error_(new level_error), info_(new level_info), debug1_(new level_debug1),
      debug2_(new level_debug2), debug3_(new level_debug3), debug_(new level_debug),
      quiet_(new level_quiet), current_(nullptr), level_(level) {
    switch (level) {
    case Level::Error: current_ = error_.get(); break;
    case Level::Info: current_ = info_.get(); break;
    case Level::Debug1: current_ = debug1_.get(); break;
    case Level::Debug2: current_ = debug2_.get(); break;
    case Level::Debug3: current_ = debug3_.get(); break;
    case Level::Debug: current_ = debug_.get(); break;
    case Level::Quiet: current_ = quiet_.get(); break;
    }
}

Log1::~Log1() = default;

Log1& Log1::get(Level level_if_absent) {
    // The first caller decides the level for the rest of the process. The singleton is never
    // destroyed: facades still open at exit are torn down by a later static destructor and may
    // log while they do.
    static Log1* inst = new Log1(level_if_absent);
    return *inst;
}

Log1& Log1::instance() { return get(Level::Quiet); }

Log1& Log1::create_with_level(Level level) { return get(level); }

void log_asked(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    emit("", format, ap);
    va_end(ap);
}

int log_message(const char* /*tag*/, const char* text) {
    Log l;
    if (text) l << text;
    return 0;
}

namespace Log_ {

namespace {

void default_sink(const char* a, const char* b) {
    std::fprintf(stderr, "%s: %s\n", a ? a : "(null)", b ? b : "(null)");
}

// Never destroyed: an export on another thread may ask for the logger while exit() runs.
struct UserLogger {
    std::mutex m;
    std::shared_ptr<Logger> logger;
};
UserLogger& user_logger() {
    static UserLogger* const u = new UserLogger;
    return *u;
}

} // namespace

Logger::Logger() : sink_(default_sink) {}

void Logger::operator()(const char* a, const char* b) {
    Sink s;
    {
        std::lock_guard<std::mutex> lk(m_);
        s = sink_;
    }
    if (s) s(a, b);
}

void Logger::set_sink(Sink s) {
    std::lock_guard<std::mutex> lk(m_);
    sink_ = std::move(s);
}

void Logger::set_default_sink() { set_sink(default_sink); }

std::shared_ptr<Logger> gen() {
    UserLogger& u = user_logger();
    std::lock_guard<std::mutex> lk(u.m);
    if (!u.logger) u.logger = std::make_shared<Logger>();
    return u.logger;
}

} // namespace Log_

std::shared_ptr<Log_::Logger> create_logger() { return Log_::gen(); }

int set_ext_logger(const zt_Logger* l) {
    auto logger = Log_::gen();
    if (l) {
        void* priv = l->priv;
        auto fn = l->fn;
        logger->set_sink([priv, fn](const char* a, const char* b) {
            if (fn) fn(priv, a, b);
        });
    } else {
        logger->set_default_sink();
    }
    return 0;
}

extern "C" ZT_API int zt_dbg_set_logger2(int /*dd*/, zt_Logger* l) { return set_ext_logger(l); }

extern "C" ZT_API int zt_dbg_set_logger(zt_Logger* l) {
    return zt_dbg_set_logger2(get_default_device().id, l);
}

extern "C" ZT_API int zt_dbg_set_logger_filter2(int /*dd*/, zt_LoggerFacility /*facility*/) {
    return -9000;
}

extern "C" ZT_API int zt_dbg_set_logger_filter(zt_LoggerFacility facility) {
    return zt_dbg_set_logger_filter2(get_default_device().id, facility);
}
