#pragma once

#include <string_view>

namespace halvorine {

// Prepares the process for a command-line mode: standard error goes to the null device so
// that no library can write there, and a closed standard output cannot kill us with SIGPIPE.
void prepareCommandLineMode();

// Writes `text` and one line feed to standard output as one item.
void printLine(std::string_view text);

}  // namespace halvorine
