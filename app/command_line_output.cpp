/*
 * Keeps standard output for results and the original standard error for the program's own
 * problems, so prepareCommandLineMode must run before anything else may write there.
 */
#include "app/command_line_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace halvorine {

namespace {

// The standard error the process was started with, kept for the program's own words.
int originalStandardError = STDERR_FILENO;

}  // namespace

void prepareCommandLineMode() {
    ::signal(SIGPIPE, SIG_IGN);
    // Numbered 3 or above to stay clear of the standard descriptors. With no standard error at the
    // start this is -1, and printProblem stays silent.
    originalStandardError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        // If descriptor 2 was closed, open may have returned 2 itself, and closing it would undo
        // the redirection.
        if (null != STDERR_FILENO) ::close(null);
    }
}

bool printLine(std::string_view text, std::string_view what, bool outputOpen) {
    int error = EBADF;
    if (outputOpen) {
        std::string line(text);
        line += '\n';
        errno = 0;
        bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        // The first failure is the one worth telling; flushing after it may fail another way.
        error = written ? 0 : errno;
        if (std::fflush(stdout) != 0 && error == 0) error = errno;
        if (written && error == 0) return true;
        // A short write can leave errno at 0, which would be reported as success.
        if (error == 0) error = EIO;
    }
    printProblem("cannot write " + std::string(what) + " to standard output: " + std::strerror(error));
    return false;
}

void printProblem(std::string_view text) {
    if (originalStandardError < 0) return;
    std::string line = "halvorine-helper: ";
    line.append(text);
    line += '\n';
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(originalStandardError, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace halvorine
