// The log of an encoder, captured line by line from every thread that logs.
#ifndef OVIX_TESTS_SUPPORT_LOG_H
#define OVIX_TESTS_SUPPORT_LOG_H

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct log_line {
    int level;
    std::string text;
};

struct log_sink {
    std::mutex lock;  // frame threads log too
    std::vector<log_line> lines;
};

// The log callback: p_private is the log_sink.
inline void capture_log(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, psz_fmt, arg);
    log_sink *sink = static_cast<log_sink *>(p_private);
    std::lock_guard<std::mutex> guard(sink->lock);
    sink->lines.push_back({i_level, buf});
}

#endif
