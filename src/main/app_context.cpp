/*
 * Assembles the application context from compiled-in data and runs that work on a separate thread
 * with a chosen stack size. build_context_on_thread places a ThreadJob on its own stack, run_job
 * fills in the context or a fault text, and the join makes the result readable. The starter blocks
 * throughout, so the two threads do not use the job at the same time.
 */
#include "main/app_context.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "main/compiled_config.h"
#include "main/texts.h"

namespace dp::app {

shell::AppContext build_app_context(shell::FrontEndFiles files) {
    shell::AppContext context;
    context.config = compiled_config();
    context.package = compiled_package();
    context.permissions = compiled_permissions();
    context.default_window_icon = {generated::kWindowIconRgba, generated::kWindowIconSize,
                                   generated::kWindowIconSize};
    context.assets = std::make_unique<shell::AssetSource>(files);
    return context;
}

shell::AppContext context_thread_body(shell::FrontEndFiles files) {
    return build_app_context(std::move(files));
}

namespace {

// After run_job ends, either `context` is set or `fault` says why it is not.
struct ThreadJob {
    shell::FrontEndFiles files;
    ContextBody body;
    std::optional<shell::AppContext> context;
    std::string fault;
};

void* run_job(void* data) {
    // Named from inside: the thread may well have ended before its starter could name it.
    pthread_setname_np(pthread_self(), "app-context");
    auto* job = static_cast<ThreadJob*>(data);
    // An exception leaving a thread's start function would terminate the process, so each one is
    // turned into text here.
    try {
        job->context = job->body(job->files);
    } catch (const std::exception& e) {
        job->fault = std::string("context thread failed: ") + e.what();
    } catch (...) {
        job->fault = "context thread failed";
    }
    return nullptr;
}

}  // namespace

std::variant<shell::AppContext, std::string> build_context_on_thread(shell::FrontEndFiles files,
                                                                     ContextBody body,
                                                                     ThreadStarter start) {
    ThreadJob job{files, std::move(body), std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The pthread calls return their error number instead of setting errno, so one variable
    // carries the first failure and a refused stack size skips the start.
    int error = pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread{};
    if (error == 0) error = start(&thread, &attributes, &run_job, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return std::string(texts::kThreadStartFailed) + ": " + std::strerror(error) + "\n";
    }
    // Joining must come before `job` is read or goes out of scope, since the thread writes to it
    // through a pointer.
    pthread_join(thread, nullptr);
    if (!job.context) {
        return job.fault + "\n" + texts::kContextFailed + "\n";
    }
    return std::move(*job.context);
}

}  // namespace dp::app
