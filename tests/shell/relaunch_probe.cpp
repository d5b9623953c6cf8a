// A small program on the real shell for the relaunch test. Its first run installs a new program
// file the way an update does (usage: relaunch_probe MODE DIR; the file is DIR/program) and,
// while the installation runs, an exit with code 0 is asked for, as the close guard or a signal
// asks it; then it ends as the desktop player ends, without waiting for other threads. Every run
// appends a line to DIR/runs; a run that finds a line there already is the relaunch and ends at
// once. A signal asking the program to end is answered as the desktop player answers it when
// nothing records: with an exit with code 0.
//
// MODE "install": the installation succeeds, so the program must start anew.
// MODE "install-fails": the installation fails, so the program ends with the exit's code.
// MODE "signal-then-install": a SIGTERM comes as the installation starts, while the event loop
//   runs; the installation succeeds, but the program must not start anew.
// MODE "install-then-signal": the exit is asked for first, and a SIGTERM comes once the program
//   file is written, after the event loop has ended; again no new start.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "service/executable_install.h"
#include "shell/app.h"

namespace {

// Large enough that writing and flushing it outlasts the end of the event loop.
constexpr std::size_t kProgramBytes = 8u << 20;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    const std::string runs = dir + "/runs";
    std::error_code error;
    const bool relaunched = std::filesystem::file_size(runs, error) > 0 && !error;
    { std::ofstream(runs, std::ios::app) << "run\n"; }
    if (relaunched) return 0;

    static const dp::shell::WindowConfig windows[1] = {
        dp::shell::WindowConfig{.title = "Desktop Player", .width = 400, .height = 300}};
    dp::shell::AppContext context;
    context.config.product_name = "Desktop Player";
    context.config.version = "0.1.1";
    context.config.identifier = "io.zelto.desktop";
    context.config.windows = windows;
    context.config.csp = "default-src 'self'";
    context.assets = std::make_unique<dp::shell::AssetSource>(dp::shell::FrontEndFiles{});
    auto app = dp::shell::Builder()
                   .on_terminate_request([](const dp::shell::AppHandle& handle) { handle.exit(0); })
                   .build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "relaunch_probe: %s\n", app.error().c_str());
        return 101;
    }

    dp::shell::AppHandle handle = app->handle();
    std::thread([handle, mode, dir] {
        handle.restart_after([&] {
            if (mode == "signal-then-install") {
                ::raise(SIGTERM);
            } else {
                handle.exit(0);
            }
            if (mode == "install-fails") return false;
            const bool installed =
                dp::service::replace_executable(dir + "/program", std::string(kProgramBytes, 'x'));
            if (mode == "install-then-signal") ::raise(SIGTERM);
            return installed;
        });
    }).detach();
    int code = app->run();
    std::fflush(nullptr);
    std::_Exit(code);
}
