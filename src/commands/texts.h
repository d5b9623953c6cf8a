#pragma once
// The command layer's own texts: the refusals of a call whose arguments or context values
// cannot be taken, and the answers of a body that has none of its own. The only value of the
// caller's they repeat is a command's name; never an argument.

#include <string>
#include <string_view>

namespace dp::commands::texts {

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

// A command body that ended abnormally (it threw) instead of answering.
inline constexpr const char* kCommandFailed = "The command could not be completed.";

}  // namespace dp::commands::texts
