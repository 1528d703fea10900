#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace halvorine::testing {

inline constexpr uid_t nobodyId = 65534;

// Runs `work` in a forked child that has become `nobody` and gives back the bytes it returns;
// nothing when the child could not drop its privileges or report. The suite runs as root, who
// can read what an ordinary user cannot.
inline std::optional<std::string> answerAsNobody(const std::function<std::string()>& work) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyId) != 0 || ::setuid(nobodyId) != 0) ::_exit(2);
        std::string answer = work();
        ::_exit(::write(report[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 3);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return std::nullopt;
    }
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

}  // namespace halvorine::testing
