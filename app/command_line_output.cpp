#include "app/command_line_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace halvorine {

void prepareCommandLineMode() {
    ::signal(SIGPIPE, SIG_IGN);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        if (null != STDERR_FILENO) ::close(null);
    }
}

void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace halvorine
