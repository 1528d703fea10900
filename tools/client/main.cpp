// halvorine-client: asks the agent for one reply and prints it decoded, or decodes a reply
// document given on standard input. See `usage` for the command line and exit statuses.

#include "build_settings.h"
#include "model/reply_reader.h"
#include "model/reply_writer.h"
#include "platform/standard_descriptors.h"
#include "platform/xpc_wire.h"
#include "tools/client/helper_client.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace halvorine::client {

namespace {

// These values are repeated as text in usage(), so a change here needs the same change there.
constexpr int exitPrinted = 0;
constexpr int exitNoAgent = 1;
constexpr int exitRefused = 2;
constexpr int exitNilReply = 3;
constexpr int exitNotJson = 4;
constexpr int exitRejected = 5;
constexpr int exitTimedOut = 6;
constexpr int exitOtherFailure = 7;
constexpr int exitFull = 8;
constexpr int exitUsage = 64;

constexpr size_t maxInputBytes = size_t{64} << 20;
// One day, 86400 seconds; parseTimeout accepts exactly this value and rejects anything above it.
constexpr double maxTimeoutSeconds = 24 * 60 * 60;

std::string defaultService() { return std::string(build::firstTeamIdentifier) + ".halvorine.helper"; }

std::string usage() {
    // The default of 120 seconds and the 64 MiB limit are written out here, not derived from
    // defaultTimeout and maxInputBytes, so they must be kept in step by hand.
    return "usage: halvorine-client [--service NAME] [--timeout SECONDS] mac-state|neighbors\n"
           "       halvorine-client --decode\n"
           "       halvorine-client --help | --version\n"
           "\n"
           "Sends one request to the Halvorine Helper agent and prints the decoded reply as\n"
           "pretty JSON with sorted keys. With --decode, reads one reply document from\n"
           "standard input (at most 64 MiB) and prints what the tolerant reader keeps of it.\n"
           "\n"
           "  --service NAME      mach service name (default " + defaultService() + ")\n"
           "  --timeout SECONDS   how long to wait for the reply (default 120)\n"
           "  --help              print this text\n"
           "  --version           print the client's version\n"
           "\n"
           "exit status:\n"
           "  0   the reply, this text or the version was printed\n"
           "  1   no agent is running\n"
           "  2   the agent refused the connection (closed it before a whole reply)\n"
           "  3   the agent answered with a nil reply\n"
           "  4   the document is not JSON, or is larger than the bound\n"
           "  5   the document is rejected by the reply rules (not an object, or no usable\n"
           "      protocolVersion)\n"
           "  6   no reply within the timeout\n"
           "  7   any other failure\n"
           "  8   the agent is full (no free place for another connection); try again later\n"
           "  64  bad command line\n";
}

// Hands the status back, so that callers can report and leave with one return statement.
int fail(int status, const std::string& message) {
    std::string line = "halvorine-client: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return status;
}

// A closed or full standard output is said, not hidden.
int printText(const std::string& text) {
    size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    // Short output may only reach stdio's buffer in fwrite, so a write error can first show up at
    // the flush.
    if (written != text.size() || std::fflush(stdout) != 0) {
        return fail(exitOtherFailure, std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return exitPrinted;
}

int usageError(const std::string& message) {
    fail(exitUsage, message);
    std::fputs(usage().c_str(), stderr);
    return exitUsage;
}

// Writes the reply with the dump setting and one line feed.
int printReply(const HelperReply& reply) {
    std::optional<std::string> document = encodeReply(reply, WriterSetting::dump);
    // The document is encoded in full before anything is printed, so this failure leaves standard
    // output empty.
    if (!document) return fail(exitOtherFailure, "the decoded reply cannot be written as JSON");
    *document += '\n';
    return printText(*document);
}

// Only invalid JSON gives 4; the other reader errors give 5.
int statusFor(ReplyReadError error) { return error == ReplyReadError::notJson ? exitNotJson : exitRejected; }

int statusFor(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::noAgent:
        return exitNoAgent;
    case FailureKind::refused:
        return exitRefused;
    case FailureKind::full:
        return exitFull;
    case FailureKind::nilReply:
        return exitNilReply;
    case FailureKind::notADocument:
        // An oversized reply frame has no readError, because the reader never ran. It gets the
        // same status as invalid JSON, as the usage text says.
        return failure.readError ? statusFor(*failure.readError) : exitNotJson;
    case FailureKind::timedOut:
        return exitTimedOut;
    case FailureKind::connectionFailed:
        return exitOtherFailure;
    }
    return exitOtherFailure;
}

int decodeStandardInput() {
    std::string input;
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal before any data arrived is not an error, so the read is simply repeated.
            if (errno == EINTR) continue;
            return fail(exitOtherFailure, std::string("cannot read standard input: ") + std::strerror(errno));
        }
        // Tested before appending, so input never grows past the bound. Exactly 64 MiB is
        // accepted; one byte more fails.
        if (input.size() + static_cast<size_t>(n) > maxInputBytes) {
            return fail(exitNotJson, "standard input is larger than " + std::to_string(maxInputBytes >> 20) + " MiB");
        }
        input.append(chunk, static_cast<size_t>(n));
    }
    ReplyReadResult read = readHelperReply(input);
    // Empty input is not treated specially: it goes to the reader like any other document.
    if (!read.reply) {
        ReplyReadError error = read.error.value_or(ReplyReadError::notJson);
        return fail(statusFor(error), "the document " + describeReadError(error));
    }
    return printReply(*read.reply);
}

// A positive decimal number of seconds, fractions allowed, up to a day.
std::optional<std::chrono::milliseconds> parseTimeout(const std::string& text) {
    // Plain digits and one point only: strtod alone would also take signs, blanks, hex and "inf".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".") {
        // So "1.5", "5." and ".5" go on to strtod, while "", ".", "1.2.3", "-1" and "1e3" stop
        // here.
        return std::nullopt;
    }
    // strtod sets errno on a range error but does not clear it on success, so an older value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Zero passes the character test above, as "0" or "0.0", and is turned away here.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 ||
        value > maxTimeoutSeconds) {
        return std::nullopt;
    }
    // Rounded up to whole milliseconds: 1.5 gives 1500, and 0.0001 gives 1, so an accepted timeout
    // never becomes zero.
    return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(std::ceil(value * 1000))));
}

int run(int argc, char** argv) {
    std::optional<std::string> service;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> command;
    bool decode = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Takes effect as soon as it is reached: errors in earlier arguments have already been
        // reported, and later arguments are not looked at.
        if (argument == "--help" || argument == "-h") {
            return printText(usage());
        }
        if (argument == "--version") return printText(std::string("halvorine-client ") + build::shortVersion + "\n");
        if (argument == "--decode") {
            decode = true;
        } else if (argument == "--service" || argument == "--timeout") {
            if (i + 1 >= argc) return usageError(argument + " needs a value");
            // The next argument is taken as the value whatever it looks like, so "--timeout
            // --help" fails as an unusable timeout instead of printing the help.
            std::string value = argv[++i];
            if (argument == "--service") {
                if (!xpc_wire::isUsableServiceName(value)) return usageError("not a usable service name: " + value);
                // A repeated option replaces the earlier value, whereas a repeated request is an
                // error.
                service = value;
            } else {
                timeout = parseTimeout(value);
                if (!timeout) return usageError("not a usable timeout in seconds: " + value);
            }
        } else if (argument == "mac-state" || argument == "neighbors") {
            if (command) return usageError("only one request at a time");
            command = argument;
        } else {
            return usageError("unknown argument: " + argument);
        }
    }
    // Checked after the loop, so that a forbidden combination is caught in whatever order the
    // arguments came.
    if (decode) {
        if (service || timeout || command) return usageError("--decode takes no other argument");
        return decodeStandardInput();
    }
    if (!command) return usageError("no request given");

    // The loop stores only the two accepted words, so anything but "mac-state" is "neighbors"
    // here.
    std::string_view selector = *command == "mac-state" ? macStateSelector : neighborsSelector;
    // The service name is passed as a view of a temporary string, which lives until this whole
    // statement has finished.
    ReplyResult result = requestOnce(service.value_or(defaultService()), selector, timeout.value_or(defaultTimeout));
    if (!result.reply) {
        // Supplies a kind and a message if a result should arrive with neither a reply nor a
        // failure.
        Failure failure = result.failure.value_or(Failure{FailureKind::connectionFailed, "no reply", std::nullopt});
        return fail(statusFor(failure), failure.message);
    }
    return printReply(*result.reply);
}

}  // namespace

}  // namespace halvorine::client

int main(int argc, char** argv) {
    halvorine::ensureStandardDescriptors();
    // A standard output whose reader has gone is then a write error we report, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    // The value from run becomes the exit status of the process. SIGPIPE has to be ignored before
    // this call, because run does all the printing.
    return halvorine::client::run(argc, argv);
}
