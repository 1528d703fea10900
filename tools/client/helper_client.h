#pragma once

// A reference client of the agent: connects to a mach service name's stream socket, sends
// request frames and reads reply frames, and decodes each reply with the tolerant reader.

#include "model/helper_records.h"
#include "model/reply_reader.h"
#include "platform/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvorine::client {

inline constexpr std::string_view macStateSelector = "readMacStateWithReply:";
inline constexpr std::string_view neighborsSelector = "readNeighborsWithReply:";

inline constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(120);

// A reply frame announcing more than this is refused unread: no real document comes near it,
// and the announcement alone must not make us allocate.
inline constexpr size_t maxReplyBytes = size_t{256} << 20;

enum class FailureKind {
    noAgent,           // no socket, or nobody listening on it
    refused,           // the agent closed the connection before a whole reply frame arrived
    full,              // the agent had no free place for the connection (busy marker, then closed)
    nilReply,          // the agent answered with the nil data object
    notADocument,      // the reply is not a usable document (see readError), or is over the bound
    timedOut,          // no whole reply before the deadline
    connectionFailed,  // anything else: unusable name or runtime directory, path too long, I/O error
};

struct Failure {
    FailureKind kind = FailureKind::connectionFailed;
    std::string message;  // one line, without a trailing line feed
    // For notADocument: the reader's rule that rejected the reply; absent when the frame was
    // over the size bound and never read.
    std::optional<ReplyReadError> readError;
};

struct ReplyResult {
    std::optional<HelperReply> reply;  // present exactly when there is no failure
    std::optional<Failure> failure;
    // The document bytes as received, whenever a whole non-nil reply frame arrived (also when
    // the reader rejected it).
    std::optional<std::string> rawReply;

    bool ok() const { return reply.has_value(); }
};

struct ConnectResult;

// One open connection to the agent. Requests go out one at a time and each waits for its own
// reply, so replies pair with requests in order. After a failure that leaves the stream out of
// step (time-out, early close, oversized frame) the connection is closed and later requests
// fail at once; a nil or rejected reply leaves it usable.
class HelperConnection {
public:
    // Connects to the socket of `serviceName` in the user's private runtime directory.
    static ConnectResult connect(std::string_view serviceName, std::chrono::milliseconds timeout = defaultTimeout);
    // Connects to an explicit socket path.
    static ConnectResult connectToPath(const std::filesystem::path& socketPath,
                                       std::chrono::milliseconds timeout = defaultTimeout);

    HelperConnection(HelperConnection&&) noexcept = default;
    HelperConnection& operator=(HelperConnection&&) noexcept = default;

    // Sends one request frame carrying `selector` (at most 256 bytes; any text, so that tests
    // can send what the agent must reject) and reads its reply within the connection's timeout.
    ReplyResult request(std::string_view selector);

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    bool isOpen() const { return static_cast<bool>(socket_); }
    void close() { socket_.reset(); }

private:
    friend ReplyResult requestOnce(std::string_view, std::string_view, std::chrono::milliseconds);

    // `timeout` is the time the caller gave, for messages; `deadline` is when to give up.
    ReplyResult requestBy(std::string_view selector, std::chrono::steady_clock::time_point deadline,
                          std::chrono::milliseconds timeout);

    HelperConnection(UniqueFd socket, std::chrono::milliseconds timeout) : socket_(std::move(socket)), timeout_(timeout) {}

    UniqueFd socket_;
    std::chrono::milliseconds timeout_;
};

struct ConnectResult {
    std::optional<HelperConnection> connection;
    std::optional<Failure> failure;  // present exactly when there is no connection
};

// Connects, sends one request and reads its reply; `timeout` bounds the whole exchange.
ReplyResult requestOnce(std::string_view serviceName, std::string_view selector,
                        std::chrono::milliseconds timeout = defaultTimeout);

// A one-line description of a reader rejection, naming the rule.
std::string describeReadError(ReplyReadError error);

}  // namespace halvorine::client
