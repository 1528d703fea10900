#pragma once

#include <string_view>

namespace halvorine {

// Prepares the process for a command-line mode: standard error goes to the null device so
// that no library can write there (the program's own problems still reach the original one,
// see printProblem), and a closed standard output cannot kill us with SIGPIPE.
void prepareCommandLineMode();

// Writes `text` and one line feed to standard output as one item. When not all of it could be
// written and flushed (a full disk, a closed pipe), or `outputOpen` is false (standard output
// was closed when the process started), says on standard error that `what` could not be
// written, and why, and gives false.
[[nodiscard]] bool printLine(std::string_view text, std::string_view what, bool outputOpen = true);

// Writes "halvorine-helper: ", `text` and a line feed to the standard error the process was
// started with, if it had one.
void printProblem(std::string_view text);

}  // namespace halvorine
