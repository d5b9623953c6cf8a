// The headless engine console: hosts the Recorder and the Service without a webview, reads one
// command per line on standard input ({"cmd": NAME, "args": {...}}) and writes one answer per
// line on standard output ({"ok": VALUE} or {"err": SENTENCE}), taking the arguments exactly as
// the desktop shell does. Commands run one after another in input order; at the end of input a
// running recording is stopped and saved before the console ends.
//
// Options stand in for what a webview would supply:
//   --folder PATH    what the folder picker answers (without it the picker is cancelled)
//   --panel ORIGIN   the connected panel's https origin, so a recording can start without a
//                    service lookup
//   --report FILE    grants and reveals are appended there as JSON lines
//                    ({"grant": PATH} or {"reveal": PATH}); without it they are only accepted
//
// The update commands answer "Updater unavailable." here: the updater's key comes from the
// desktop program's compiled-in configuration, which the console does not carry.
//
// Nothing the caller sent as an argument is ever written back: stream addresses carry the
// panel's credentials.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "base/url.h"
#include "commands/command_table.h"
#include "recorder/platform.h"
#include "recorder/recorder.h"
#include "service/service.h"
#include "shell/texts.h"  // the bridge's texts for a malformed call and an unknown command

namespace {

using dp::base::Json;

constexpr std::string_view kUsage =
    "usage: engine-console [--folder PATH] [--panel HTTPS-ORIGIN] [--report FILE]\n";

// The desktop as a webview would supply it. Any thread; `report_mutex_` orders report lines.
class ConsolePlatform : public dp::recorder::Platform {
public:
    ConsolePlatform(std::optional<std::string> folder, dp::base::UniqueFd report)
        : folder_(std::move(folder)), report_(std::move(report)) {}

    bool allow_file(const std::string& path) override { return report("grant", path); }
    bool reveal_file(const std::string& path) override { return report("reveal", path); }
    std::optional<std::string> pick_folder(const std::string&) override { return folder_; }

private:
    bool report(const char* what, const std::string& path) {
        if (!report_.valid()) return true;
        std::string line = dp::base::to_compact(Json{{what, path}}) + "\n";
        std::lock_guard lock(report_mutex_);
        return dp::base::write_all(report_.get(), line) == 0;
    }

    const std::optional<std::string> folder_;
    std::mutex report_mutex_;
    dp::base::UniqueFd report_;
};

struct Options {
    std::optional<std::string> folder;
    std::optional<std::string> panel_origin;  // ASCII serialization
    std::optional<std::string> report;
};

// The options, or none after a complaint on standard error. Never echoes a value: a panel
// address may carry credentials.
std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (i + 1 >= argc || (name != "--folder" && name != "--panel" && name != "--report")) {
            std::cerr << kUsage;
            return std::nullopt;
        }
        std::string value = argv[++i];
        if (name == "--folder") {
            options.folder = std::move(value);
        } else if (name == "--report") {
            options.report = std::move(value);
        } else {
            auto url = dp::base::Url::parse(value);
            auto origin = url ? url->origin() : std::nullopt;
            if (!origin || origin->scheme != "https") {
                std::cerr << "engine-console: --panel takes an https origin\n" << kUsage;
                return std::nullopt;
            }
            options.panel_origin = origin->serialize();
        }
    }
    return options;
}

void answer(const Json& line) {
    // A reader that went away ends the console at the next read; its answers are lost anyway.
    (void)dp::base::write_all(STDOUT_FILENO, dp::base::to_compact(line) + "\n");
}

// One input line: the call's answer.
Json run_line(const std::string& line, const dp::commands::CallContext& context) {
    Json call = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string() ||
        (call.contains("args") && !call["args"].is_object())) {
        return Json{{"err", std::string(dp::shell::texts::kMalformedCall)}};
    }
    const std::string& name = call["cmd"].get_ref<const std::string&>();
    const dp::commands::CommandSpec* spec = dp::commands::find_command(name);
    if (!spec) return Json{{"err", dp::shell::texts::unknown_command(name)}};
    const Json args = call.contains("args") ? call["args"] : Json::object();
    auto result = dp::commands::run_command(*spec, args, context);
    if (!result) return Json{{"err", result.error()}};
    return Json{{"ok", *result}};
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe must fail the write, not end the process mid-recording.
    std::signal(SIGPIPE, SIG_IGN);

    auto options = read_options(argc, argv);
    if (!options) return 2;

    dp::base::UniqueFd report;
    if (options->report) {
        report = dp::base::UniqueFd(
            ::open(options->report->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!report.valid()) {
            std::cerr << "engine-console: the report file cannot be opened\n";
            return 2;
        }
    }

    dp::commands::CallContext context;
    context.window = "main";
    context.recorder = std::make_shared<dp::recorder::Recorder>(dp::recorder::new_recorder());
    context.service = std::make_shared<dp::service::Service>();
    context.platform = std::make_shared<ConsolePlatform>(options->folder, std::move(report));
    if (options->panel_origin) {
        auto state = context.service->lock_state();
        if (state) (*state)->connected_panel_origin = *options->panel_origin;
    }

    std::string line;
    while (std::getline(std::cin, line)) answer(run_line(line, context));

    dp::recorder::stop_and_wait(*context.recorder);
    return 0;
}
