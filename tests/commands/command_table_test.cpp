/*
 * Checks the command table and the path of a call through it. find_command turns a name into a
 * CommandSpec, bind_call matches JSON arguments and host state to its bindings, and run_command or
 * run_command_text runs the body and answers a value or an error sentence. The argument rules
 * start from one valid start_recording call and change it case by case. Expected errors are built
 * with the functions of commands/texts.h, so what the tests fix is which error is chosen and which
 * key it names.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/texts.h"

namespace dp::commands {
namespace {

using base::Json;

// Throws on an unknown name, so a misspelt command fails the test there instead of through a null
// pointer.
const CommandSpec& spec_of(std::string_view name) {
    const CommandSpec* spec = find_command(name);
    if (!spec) throw std::runtime_error("no such command");
    return *spec;
}

// Holds a window label, a recorder and a service but leaves the platform unset, which the last
// part of the exception test depends on. Each call makes a new recorder and service, so tests
// share no state through it.
CallContext full_context() {
    CallContext context;
    context.window = "main";
    context.recorder = std::make_shared<recorder::Recorder>(recorder::new_recorder());
    context.service = std::make_shared<service::Service>();
    return context;
}

// Every argument is present with an accepted type, so a case that alters one key can be refused
// for that key alone. The state and service bindings are missing here because they are filled from
// the CallContext.
Json valid_start() {
    return Json{{"url", "https://panel.example/live/u/p/1.ts"},
                {"channel", "News"},
                {"program", "Live"},
                {"durationMinutes", 30},
                {"activeConnections", 0},
                {"maxConnections", 1},
                {"remux", false},
                {"format", "ts"}};
}

TEST(CommandTable, HoldsTheThirteenCommandsWithTheirArgumentsInOrder) {
    std::vector<std::string_view> names;
    for (const auto& spec : command_table()) names.push_back(spec.name);
    EXPECT_EQ(names,
              (std::vector<std::string_view>{
                  "recording_status", "recording_volumes", "list_recordings",
                  "choose_recording_folder", "start_recording", "stop_recording", "recording_path",
                  "reveal_recording", "delete_recording", "desktop_service", "open_native_player",
                  "check_desktop_update", "install_desktop_update"}));
    // The order of the bindings is part of the behaviour: bind_call reports the first one that
    // fails, so moving a key changes which error a caller with several mistakes gets.
    std::vector<std::string_view> start_keys;
    for (const auto& b : spec_of("start_recording").bindings) start_keys.push_back(b.key);
    EXPECT_EQ(start_keys,
              (std::vector<std::string_view>{"app", "state", "service", "url", "channel", "program",
                                             "durationMinutes", "activeConnections",
                                             "maxConnections", "remux", "format"}));
    // The lookup takes its origin before its state.
    EXPECT_EQ(spec_of("desktop_service").bindings.front().key, "origin");
}

TEST(CommandTable, FindsNamesByExactBytesOnly) {
    // Compares addresses, not contents: the lookup has to return the table's own entry, and two
    // entries with one name would fail here too.
    for (const auto& spec : command_table()) EXPECT_EQ(find_command(spec.name), &spec);
    // Near misses in letter case, spaces and punctuation, plus the empty name. The last view is 16
    // bytes long, the 15 characters of start_recording and the NUL after them, so a lookup that
    // compared C strings would accept it.
    const std::string_view names[] = {"Start_recording",
                                      "start_recording ",
                                      " start_recording",
                                      "START_RECORDING",
                                      "",
                                      "window:title",
                                      "recording-status",
                                      std::string_view("start_recording\0", 16)};
    for (std::string_view name : names) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
}

TEST(BindCall, StartRecordingArgumentRules) {
    const CallContext context = full_context();
    // The range of an unsigned 32-bit integer: 4294967295 is 2^32 - 1, and the case with
    // 4294967296 is the first value past it.
    const std::string number = "expected a whole number from 0 to 4294967295, found ";
    const auto invalid = [](std::string_view key, const std::string& problem) {
        return texts::invalid_argument("start_recording", key, problem);
    };
    // One change to valid_start and its outcome. A null value goes in patch and an absent key in
    // remove, because the two can differ: for remux they give different errors, for
    // durationMinutes both mean no value.
    struct Case {
        std::string label;
        Json patch;  // merged into a valid call
        std::vector<std::string> remove;
        std::string error;  // empty: accepted
    };
    // A refusal quotes a number it found but names text only as text, so a string put in the wrong
    // place is not repeated in the error.
    const Case cases[] = {
        {"valid", Json::object(), {}, ""},
        {"no durationMinutes", Json::object(), {"durationMinutes"}, ""},
        {"null durationMinutes", Json{{"durationMinutes", nullptr}}, {}, ""},
        {"negative maxConnections",
         Json{{"maxConnections", -1}},
         {},
         invalid("maxConnections", number + "the number -1")},
        {"fractional maxConnections",
         Json{{"maxConnections", 2.5}},
         {},
         invalid("maxConnections", number + "the number 2.5")},
        {"too large activeConnections",
         Json{{"activeConnections", 4294967296ull}},
         {},
         invalid("activeConnections", number + "the number 4294967296")},
        {"text activeConnections",
         Json{{"activeConnections", "0"}},
         {},
         invalid("activeConnections", number + "text")},
        {"negative durationMinutes",
         Json{{"durationMinutes", -30}},
         {},
         invalid("durationMinutes", number + "the number -30")},
        {"remux as number",
         Json{{"remux", 1}},
         {},
         invalid("remux", "expected a boolean, found the number 1")},
        {"remux as text",
         Json{{"remux", "true"}},
         {},
         invalid("remux", "expected a boolean, found text")},
        {"remux null",
         Json{{"remux", nullptr}},
         {},
         invalid("remux", "expected a boolean, found null")},
        {"no remux",
         Json::object(),
         {"remux"},
         texts::missing_argument("start_recording", "remux")},
        {"url as number",
         Json{{"url", 7}},
         {},
         invalid("url", "expected text, found the number 7")},
        {"no format",
         Json::object(),
         {"format"},
         texts::missing_argument("start_recording", "format")},
        // The first bad key in the table's order is the one reported.
        {"two bad keys",
         Json{{"format", 1}, {"channel", nullptr}},
         {},
         invalid("channel", "expected text, found null")},
        {"two missing keys",
         Json::object(),
         {"maxConnections", "url"},
         texts::missing_argument("start_recording", "url")},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no change carries over to the next one.
        Json args = valid_start();
        for (const auto& [key, value] : c.patch.items()) args[key] = value;
        for (const auto& key : c.remove) args.erase(key);
        auto call = bind_call(spec_of("start_recording"), args, context);
        if (c.error.empty()) {
            ASSERT_TRUE(call) << c.label << ": " << call.error();
            EXPECT_EQ(call->text("url"), "https://panel.example/live/u/p/1.ts");
            EXPECT_EQ(call->u32("maxConnections"), 1u);
            EXPECT_EQ(call->boolean("remux"), false);
            // Three cases are accepted. The unchanged call gives 30, while an absent and a null
            // durationMinutes both give nullopt, not an error or 0.
            EXPECT_EQ(call->optional_u32("durationMinutes"),
                      c.label == "valid" ? std::optional<std::uint32_t>(30) : std::nullopt);
            EXPECT_EQ(call->recorder, context.recorder);
            EXPECT_EQ(call->service, context.service);
        } else {
            ASSERT_FALSE(call) << c.label;
            EXPECT_EQ(call.error(), c.error) << c.label;
        }
    }
}

TEST(BindCall, AMissingStateIsNamedByItsArgumentNameBeforeAnyArgument) {
    const CallContext empty;
    struct Case {
        std::string_view command;
        std::string error;
    };
    // The arguments are empty too, so start_recording lacks url as well as its state. The state is
    // reported because its binding stands before url; desktop_service reports origin because there
    // the argument stands first.
    const Case cases[] = {
        {"stop_recording", texts::missing_state("stop_recording", "state")},
        {"recording_path", texts::missing_state("recording_path", "state")},
        {"start_recording", texts::missing_state("start_recording", "state")},
        {"check_desktop_update", texts::missing_state("check_desktop_update", "service")},
        {"install_desktop_update", texts::missing_state("install_desktop_update", "service")},
        // The lookup takes its origin first.
        {"desktop_service", texts::missing_argument("desktop_service", "origin")},
    };
    for (const auto& c : cases) {
        auto answer = run_command(spec_of(c.command), Json::object(), empty);
        ASSERT_FALSE(answer) << c.command;
        EXPECT_EQ(answer.error(), c.error) << c.command;
    }
    // A call that needs no state runs without any.
    EXPECT_TRUE(bind_call(spec_of("recording_volumes"), Json::object(), empty));
}

TEST(RunCommand, AnswersTheBodyOrItsFailureAndNeverLetsAnExceptionOut) {
    CallContext context = full_context();
    EXPECT_EQ(*run_command(spec_of("stop_recording"), Json::object(), context), Json(nullptr));
    auto status = run_command(spec_of("recording_status"), Json::object(), context);
    ASSERT_TRUE(status);
    EXPECT_EQ(base::to_compact(*status), R"({"folder":null,"active":false,"message":""})");

    // With no bindings the call reaches the body whatever the arguments are, so the failure comes
    // from the body's exception. The caller gets the fixed sentence and not the exception's text.
    const CommandSpec throwing{"throwing", {}, [](const Call&) -> Result<base::Json> {
                                   throw std::runtime_error("disk on fire");
                               }};
    auto thrown = run_command(throwing, Json::object(), context);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), texts::kCommandFailed);
    // A host without a platform for the engine gets the same answer, not a crash.
    CallContext no_platform = full_context();
    const CommandSpec needs_platform{"needs_platform", {}, [](const Call& c) -> Result<Json> {
                                         c.platform().allow_file("/x");
                                         return Json(nullptr);
                                     }};
    EXPECT_EQ(run_command(needs_platform, Json::object(), no_platform).error(),
              texts::kCommandFailed);
}

// The window takes answers as text: each must be the compact text of the JSON answer, and a
// failure the same sentence.
TEST(RunCommand, TheTextAnswerIsTheCompactAnswerOrTheSameFailure) {
    // The JSON body would succeed and the separate text body throws, so the check at the end
    // passes only if run_command_text uses the text body and catches what it throws.
    const CommandSpec throwing_text{"throwing_text",
                                    {},
                                    [](const Call&) -> Result<Json> { return Json(nullptr); },
                                    [](const Call&) -> Result<std::shared_ptr<const std::string>> {
                                        throw std::runtime_error("disk on fire");
                                    }};
    // Covers a null answer, an object, a list and two refusals. Both calls of a case share one
    // context, so they see the same recorder and service.
    const std::pair<const CommandSpec*, CallContext> cases[] = {
        {&spec_of("stop_recording"), full_context()},
        {&spec_of("recording_status"), full_context()},
        {&spec_of("list_recordings"), full_context()},
        {&spec_of("list_recordings"), CallContext{}},  // refused: no state
        {&spec_of("recording_path"), full_context()},  // refused: no name
    };
    for (const auto& [spec, context] : cases) {
        auto answer = run_command(*spec, Json::object(), context);
        auto text = run_command_text(*spec, Json::object(), context);
        // Asserted before anything is dereferenced, because answer alone then decides which side
        // of both results is read.
        ASSERT_EQ(text.ok(), answer.ok()) << spec->name;
        if (answer) {
            EXPECT_EQ(**text, base::to_compact(*answer)) << spec->name;
        } else {
            EXPECT_EQ(text.error(), answer.error()) << spec->name;
        }
    }
    EXPECT_EQ(run_command_text(throwing_text, Json::object(), full_context()).error(),
              texts::kCommandFailed);
}

}  // namespace
}  // namespace dp::commands
