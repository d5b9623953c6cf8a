/*
 * Assembles the application and runs its event loop. The proxy hook, the shared states, the
 * plugins and the handlers are set up first, then the context is built and handed to the builder,
 * and the loop's exit code is returned. A failed context or build writes its reason to standard
 * error and returns 101 without entering the loop.
 */
#include "main/startup.h"

#include <cstdio>
#include <string>
#include <variant>

#include "main/app_context.h"
#include "main/close_guard.h"
#include "main/commands.h"
#include "main/desktop_proxy.h"
#include "main/front_end.h"
#include "main/navigation_guard.h"
#include "main/texts.h"
#include "recorder/recorder.h"
#include "service/maker_settings.h"
#include "service/service.h"
#include "shell/app.h"

namespace dp::app {

int run_app() {
    // Recordings and service requests go through the proxy the desktop sets, as the page does.
    install_desktop_proxy();

    shell::Builder builder;
    // call_context asks for these two states by type, so a change of type here must be made there
    // too.
    builder.manage(std::make_shared<recorder::Recorder>(recorder::new_recorder()));
    builder.manage(std::make_shared<service::Service>());

    builder.plugin(shell::dialog_plugin())
        .plugin(shell::opener_plugin())
        .plugin(shell::process_plugin())
        .plugin(shell::updater_plugin())
        .plugin({"bundled-navigation",
                 [origin = service::maker_settings().web_origin](const auto& request) {
                     // The origin was captured when the plugin was registered, so later checks
                     // compare with the start-up value.
                     return bundled_navigation_guard(request, origin);
                 }});
    builder.on_window_event(guard_main_window_close);
    builder.on_terminate_request(TerminateGuard());
    builder.invoke_handler(dispatch_command);

    auto context = build_context_on_thread(embedded_front_end_files());
    // A string in the variant is the failure's text; otherwise it holds the context moved out
    // below.
    if (auto* failure = std::get_if<std::string>(&context)) {
        std::fputs(failure->c_str(), stderr);
        return 101;
    }

    auto app = builder.build(std::move(std::get<shell::AppContext>(context)));
    if (!app) {
        std::fprintf(stderr, "%s: %s\n", texts::kStartFailed, app.error().c_str());
        return 101;
    }
    return app->run();
}

}  // namespace dp::app
