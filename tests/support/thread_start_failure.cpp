#include "thread_start_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace {

std::atomic<bool> failing{false};

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// Found before the C library's (or a sanitizer's) by every caller in the
// process; hands on to the next definition unless thread starts should fail.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    if (failing.load()) return EAGAIN;
    static const auto next = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attributes, start, argument);
}

namespace testing_support {

void FailThreadStarts(bool fail) { failing.store(fail); }

std::string ThreadStartFailureText() {
    FailThreadStarts(true);
    std::string text;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error& error) {
        text = error.what();
    }
    FailThreadStarts(false);
    return text;
}

}  // namespace testing_support
