/*
 * Forwards the window and restart requests of the service commands to the application handle it
 * holds. The shell's results are reduced to a bool, so a caller learns that a step failed but not
 * why.
 */
#pragma once
// The service commands' view of the desktop, carried out by the shell.

#include "service/service_platform.h"
#include "shell/app_handle.h"

namespace dp::app {

class ShellServicePlatform : public service::ServicePlatform {
public:
    explicit ShellServicePlatform(shell::AppHandle app) : app_(std::move(app)) {}
    bool has_window(std::string_view label) override { return app_.has_window(label); }
    bool focus_window(std::string_view label) override { return app_.focus_window(label).ok(); }
    bool open_window(const service::ExternalWindow& window) override {
        // The spec is filled by position, so this order must follow the members of
        // shell::WindowSpec.
        return app_
            .build_window(shell::WindowSpec{window.label, window.url, window.title, window.width,
                                            window.height})
            .ok();
    }
    bool install_then_restart(const std::function<bool()>& install) override {
        return app_.restart_after(install);
    }

private:
    shell::AppHandle app_;
};

}  // namespace dp::app
