#pragma once
// The shell's own texts. They reach a page only as the rejection of a call the shell itself
// turned away: an unknown command, a missing or mistyped argument, a missing state object or
// an operation the permission set refuses. They never carry a value the page sent as text.

#include <string>
#include <string_view>

namespace dp::shell::texts {

inline std::string unknown_command(std::string_view command) {
    return "Command `" + std::string(command) + "` was not found.";
}

inline std::string missing_argument(std::string_view command, std::string_view key) {
    return "Command `" + std::string(command) + "` is missing its argument `" + std::string(key) +
           "`.";
}

// `problem` is the argument reader's description, such as "expected a boolean, found text".
inline std::string invalid_argument(std::string_view command, std::string_view key,
                                    std::string_view problem) {
    return "Invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(problem) + ".";
}

inline std::string missing_state(std::string_view command, std::string_view name) {
    return "Command `" + std::string(command) + "` needs the state `" + std::string(name) +
           "`, which is not registered.";
}

inline std::string not_allowed(std::string_view command) {
    return "Command `" + std::string(command) + "` is not allowed here.";
}

inline constexpr std::string_view kMalformedCall =
    "A command call must be an object with a command name and an arguments object.";

inline constexpr std::string_view kNoAnswer = "The command ended without an answer.";

}  // namespace dp::shell::texts
