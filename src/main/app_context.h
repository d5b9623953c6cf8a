#pragma once
// Building the application context from compiled-in data, on a thread of its own with an
// 8 MiB stack while start-up waits for it.

#include <pthread.h>

#include <functional>
#include <string>
#include <variant>

#include "shell/app_context.h"

namespace dp::app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Assembles the context; every part is fixed data, so it cannot fail on its contents.
shell::AppContext build_app_context(shell::FrontEndFiles files);

// The body of the context thread: builds the context from the record it was handed.
shell::AppContext context_thread_body(shell::FrontEndFiles files);

using ContextBody = std::function<shell::AppContext(shell::FrontEndFiles)>;
// pthread_create's shape, so tests can make the thread fail to start.
using ThreadStarter =
    std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>;

// Runs `body` on a new thread named "app-context" with an 8 MiB stack and waits for it.
// Answers the context, or the text start-up writes to standard error before it exits with
// code 101: the thread failure, or the fault's report followed by a fixed line.
std::variant<shell::AppContext, std::string> build_context_on_thread(
    shell::FrontEndFiles files, ContextBody body = context_thread_body,
    ThreadStarter start = ::pthread_create);

}  // namespace dp::app
