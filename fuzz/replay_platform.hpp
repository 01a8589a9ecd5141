// What the replay driver needs from the system, on POSIX systems and on
// Windows: unbuffered writes to stderr (safe in a signal handler), a per-input
// time limit that ends the process, and the sanitizers' death callback where
// a sanitizer runtime may be linked in.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace replay_platform {

inline void write_stderr(const char* text, std::size_t length) {
#if defined(_WIN32)
    (void)!_write(2, text, static_cast<unsigned>(length));
#else
    (void)!write(2, text, length);
#endif
}

[[noreturn]] inline void exit_now(int status) {
#if defined(_WIN32)
    ::ExitProcess(static_cast<UINT>(status));
#else
    _exit(status);
#endif
}

using TimeLimitHandler = void (*)();

#if defined(_WIN32)
namespace detail {
inline TimeLimitHandler time_limit_handler = nullptr;
inline HANDLE time_limit_timer = nullptr;
inline void CALLBACK on_timer(void*, BOOLEAN) { time_limit_handler(); }
}  // namespace detail
#else
namespace detail {
inline TimeLimitHandler time_limit_handler = nullptr;
inline void on_alarm(int) { time_limit_handler(); }
}  // namespace detail
#endif

// Calls `handler` (which must end the process) once `seconds` pass before
// the next stop_time_limit(); 0 sets no limit.
inline void start_time_limit(unsigned seconds, TimeLimitHandler handler) {
    if (seconds == 0) return;
    detail::time_limit_handler = handler;
#if defined(_WIN32)
    ::CreateTimerQueueTimer(&detail::time_limit_timer, nullptr, detail::on_timer, nullptr, seconds * 1000u, 0,
                            WT_EXECUTEONLYONCE);
#else
    ::signal(SIGALRM, detail::on_alarm);
    ::alarm(seconds);
#endif
}

inline void stop_time_limit() {
#if defined(_WIN32)
    if (detail::time_limit_timer != nullptr) {
        ::DeleteTimerQueueTimer(nullptr, detail::time_limit_timer, INVALID_HANDLE_VALUE);
        detail::time_limit_timer = nullptr;
    }
#else
    ::alarm(0);
#endif
}

}  // namespace replay_platform

#if !defined(_WIN32)
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
#endif

namespace replay_platform {

// Has a sanitizer runtime, if one is linked in, call `callback` before it
// ends the process on a report.
inline void on_sanitizer_death(void (*callback)()) {
#if !defined(_WIN32)
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(callback);
#else
    (void)callback;
#endif
}

}  // namespace replay_platform
