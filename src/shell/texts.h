#pragma once
// The shell's own texts. They reach a page only as the rejection of a call the shell itself
// turned away: a malformed call, an unknown command or an operation the permission set
// refuses. The only value of the page's they carry is the command name it called, repeated
// in the unknown and not-allowed refusals. (The refusals of a command's arguments belong to
// the commands, in commands/texts.h.)

#include <string>
#include <string_view>

namespace dp::shell::texts {

inline std::string unknown_command(std::string_view command) {
    return "Command `" + std::string(command) + "` was not found.";
}

inline std::string not_allowed(std::string_view command) {
    return "Command `" + std::string(command) + "` is not allowed here.";
}

inline constexpr std::string_view kMalformedCall =
    "A command call must be an object with a command name and an arguments object.";

inline constexpr std::string_view kNoAnswer = "The command ended without an answer.";

}  // namespace dp::shell::texts
