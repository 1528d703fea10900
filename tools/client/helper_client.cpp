/*
 * Client side of a framed request and reply exchange over a Unix stream socket. Connecting yields
 * a HelperConnection; requestBy then sends one request frame, reads one reply frame and passes its
 * bytes to the reply reader. The socket is non-blocking, and sending and receiving wait in waitFor
 * against one absolute deadline, so many partial transfers cannot stretch the time allowed.
 * Failures travel as values, a kind for the program and a message for people. A failed send or a
 * failed frame closes the socket, since the next request could no longer tell where its reply
 * begins.
 */
#include "tools/client/helper_client.h"

#include "platform/xpc_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace halvorine::client {

namespace {

using Clock = std::chrono::steady_clock;

Failure failure(FailureKind kind, std::string message) { return Failure{kind, std::move(message), std::nullopt}; }

ReplyResult failed(FailureKind kind, std::string message) {
    ReplyResult result;
    result.failure = failure(kind, std::move(message));
    return result;
}

// Returns a copy, because strerror may reuse its buffer on a later call.
std::string errnoText(int error) { return std::strerror(error); }

// 120000 ms reads "120 s" and 1500 ms reads "1.500 s".
std::string seconds(std::chrono::milliseconds duration) {
    char text[32];
    if (duration.count() % 1000 == 0) {
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(duration.count() / 1000));
    } else {
        std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(duration.count()) / 1000.0);
    }
    return text;
}

// A negative timeout would make a deadline in the past; treat it as "no time at all".
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    // The clock is monotonic, so setting the system time does not move a deadline.
    return Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
}

// After failed, errno still holds poll's error, and callers read it straight away for their
// message.
enum class Wait { ready, timedOut, failed };

// Waits until `fd` is ready for `events` or the deadline passes. Signals only shorten a wait;
// the remaining time is recomputed each round.
Wait waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as expired.
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // An expired deadline returns without polling. Callers get here only after a call that
        // could not finish at once, so each operation has had at least one try.
        if (remaining.count() <= 0) return Wait::timedOut;
        pollfd entry{fd, events, 0};
        // poll takes an int, so a longer wait is capped; when the capped poll returns 0, the loop
        // computes what is left and polls again.
        int rc = ::poll(&entry, 1, static_cast<int>(std::min<long long>(remaining.count(), INT_MAX)));
        if (rc > 0) return Wait::ready;  // also on POLLHUP or POLLERR: the next call tells what happened
        if (rc < 0 && errno != EINTR) return Wait::failed;
    }
}

const std::string closedWithoutReply =
    "the agent closed the connection without a reply (the connection was refused)";
const std::string agentFull = "the agent is full (it has no free place for another connection); try again later";

// After the agent closed on us: whether what it left unread by us is its busy marker. It writes
// the marker before it closes, so the bytes are already here.
bool busyMarkerWaiting(int fd) {
    // Peeking leaves the bytes in the socket, and MSG_DONTWAIT makes an empty socket answer at
    // once. A partial header does not count as the marker.
    unsigned char header[xpc_wire::headerBytes];
    ssize_t n = ::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(sizeof header) && xpc_wire::decodeLength(header) == xpc_wire::busyLength;
}

std::optional<Failure> sendAll(int fd, std::string_view bytes, Clock::time_point deadline,
                               std::chrono::milliseconds timeout) {
    // Counts what the kernel has accepted, so a short send resumes at the first unsent byte.
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: an agent that hangs up on us must not kill the process with SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // Saved at once, since later calls may overwrite errno.
        int error = errno;
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            Wait wait = waitFor(fd, POLLOUT, deadline);
            if (wait == Wait::timedOut) return failure(FailureKind::timedOut, "could not send the request within " + seconds(timeout));
            if (wait == Wait::failed) return failure(FailureKind::connectionFailed, "waiting to send failed: " + errnoText(errno));
            continue;
        }
        // Either error means that the peer has closed. The unread bytes decide between the two
        // kinds: a busy marker gives full, anything else gives refused.
        if (error == EPIPE || error == ECONNRESET) {
            if (busyMarkerWaiting(fd)) return failure(FailureKind::full, agentFull);
            return failure(FailureKind::refused, closedWithoutReply);
        }
        return failure(FailureKind::connectionFailed, "sending the request failed: " + errnoText(error));
    }
    return std::nullopt;
}

struct Received {
    // Valid on failure too: receiveFrame uses it to say how far a reply got.
    size_t count = 0;                 // bytes placed in the buffer
    std::optional<Failure> failure;   // set unless all were received
    bool endOfStream = false;         // the failure is the peer's orderly close
};

// Receives exactly `size` bytes into `buffer`.
Received receiveExactly(int fd, char* buffer, size_t size, Clock::time_point deadline, std::chrono::milliseconds timeout) {
    Received received;
    while (received.count < size) {
        ssize_t n = ::recv(fd, buffer + received.count, size - received.count, 0);
        if (n > 0) {
            received.count += static_cast<size_t>(n);
            continue;
        }
        // The loop condition keeps the requested size above zero, so a return of 0 can only mean
        // that the peer closed its end.
        if (n == 0) {
            received.endOfStream = true;
            received.failure = failure(FailureKind::refused, closedWithoutReply);
            return received;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // The deadline is consulted only when the socket has nothing to read, so bytes that
            // have already arrived are still taken after it has passed.
            Wait wait = waitFor(fd, POLLIN, deadline);
            if (wait == Wait::timedOut) {
                received.failure = failure(FailureKind::timedOut, "no whole reply within " + seconds(timeout));
                return received;
            }
            if (wait == Wait::failed) {
                received.failure = failure(FailureKind::connectionFailed, "waiting for the reply failed: " + errnoText(errno));
                return received;
            }
            continue;
        }
        // The agent closing with our request still unread resets the connection.
        if (error == ECONNRESET) {
            received.failure = failure(FailureKind::refused, closedWithoutReply);
        } else {
            received.failure = failure(FailureKind::connectionFailed, "reading the reply failed: " + errnoText(error));
        }
        return received;
    }
    return received;
}

// The document of one reply frame, nothing for the nil reply, or a failure.
struct Frame {
    std::optional<std::string> document;
    std::optional<Failure> failure;
};

Frame receiveFrame(int fd, Clock::time_point deadline, std::chrono::milliseconds timeout) {
    Frame frame;
    unsigned char header[xpc_wire::headerBytes];
    Received head = receiveExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline, timeout);
    if (head.failure) {
        // A close before the first header byte keeps the plain "without a reply" message. After a
        // partial header only the message changes; the kind stays refused.
        if (head.endOfStream && head.count > 0) {
            head.failure->message = "the agent closed the connection in the middle of a reply frame header";
        }
        frame.failure = head.failure;
        return frame;
    }
    uint32_t length = xpc_wire::decodeLength(header);
    // This length and the busy one are signals rather than sizes, so they are handled before the
    // bound and before any body is read. The nil reply is a Frame with neither member set.
    if (length == xpc_wire::nilReplyLength) return frame;
    if (length == xpc_wire::busyLength) {
        frame.failure = failure(FailureKind::full, agentFull);
        return frame;
    }
    // Exactly maxReplyBytes is still accepted. The body of a larger frame stays in the stream, so
    // the connection cannot be used afterwards.
    if (length > maxReplyBytes) {
        frame.failure = failure(FailureKind::notADocument, "the reply frame announces " + std::to_string(length) +
                                                               " bytes, more than the " +
                                                               std::to_string(maxReplyBytes >> 20) + " MiB bound");
        return frame;
    }
    // Grown as bytes arrive, so that an announcement alone never costs its whole size.
    std::string document;
    size_t have = 0;
    constexpr size_t firstChunk = 64 * 1024;
    while (have < length) {
        // For a reply of 200 KiB the buffer grows to 64, 128 and then 200 KiB. Each round either
        // fills the buffer completely or fails, so size equals have whenever the loop comes round
        // again.
        if (document.size() == have) document.resize(std::min<size_t>(length, std::max(firstChunk, have * 2)));
        Received body = receiveExactly(fd, document.data() + have, document.size() - have, deadline, timeout);
        // Added before the failure check, so that the messages below count the bytes of an
        // incomplete chunk too.
        have += body.count;
        if (body.failure) {
            if (body.endOfStream || body.failure->kind == FailureKind::refused) {
                body.failure->message = "the agent closed the connection after " + std::to_string(have) + " of " +
                                        std::to_string(length) + " reply bytes";
            } else if (body.failure->kind == FailureKind::timedOut) {
                body.failure->message += " (" + std::to_string(have) + " of " + std::to_string(length) + " bytes arrived)";
            }
            frame.failure = body.failure;
            return frame;
        }
    }
    frame.document = std::move(document);
    return frame;
}

ConnectResult connectFailed(FailureKind kind, std::string message) {
    ConnectResult result;
    result.failure = failure(kind, std::move(message));
    return result;
}

}  // namespace

// Each phrase starts with a verb because callers put a subject such as "the reply " or "the
// document " in front.
std::string describeReadError(ReplyReadError error) {
    switch (error) {
    case ReplyReadError::notJson:
        return "is not JSON";
    case ReplyReadError::notAnObject:
        return "is not a JSON object";
    case ReplyReadError::noUsableProtocolVersion:
        return "has no usable protocolVersion (missing, null, or not an integer that fits 64 bits)";
    }
    return "is unreadable";
}

ConnectResult HelperConnection::connectToPath(const std::filesystem::path& socketPath,
                                              std::chrono::milliseconds timeout) {
    const std::string& text = socketPath.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path is needed for the terminating zero, so a path that fills the array
    // completely is rejected too.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        return connectFailed(FailureKind::connectionFailed,
                             "the socket path is too long for a Unix socket (" + std::to_string(text.size()) +
                                 " bytes, at most " + std::to_string(sizeof address.sun_path - 1) + "): " + text);
    }
    // The extra byte copies the terminating zero of c_str().
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    // Non-blocking throughout, so that every wait is a poll against the deadline.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return connectFailed(FailureKind::connectionFailed, "cannot create a socket: " + errnoText(errno));

    // One deadline covers all the attempts below. Even with a timeout of zero, connect is called
    // once before the deadline is looked at.
    Clock::time_point deadline = deadlineAfter(timeout);
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        int error = errno;
        if (error == EINTR) continue;
        // ENOENT means that there is no socket file; ECONNREFUSED means that the file exists but
        // nobody listens on it. Both are reported as no agent.
        if (error == ENOENT || error == ECONNREFUSED) {
            return connectFailed(FailureKind::noAgent,
                                 "no agent is running (" + errnoText(error) + " at " + text + ")");
        }
        if (error == EAGAIN) {
            // The agent's accept queue is full: try again shortly, within the deadline.
            if (Clock::now() >= deadline) {
                return connectFailed(FailureKind::timedOut, "the agent did not take the connection within " + seconds(timeout));
            }
            // The attempt was not queued, so there is no pending connection for poll to watch; a
            // short pause keeps the retries from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (error == EINPROGRESS) {
            Wait wait = waitFor(socket.get(), POLLOUT, deadline);
            if (wait == Wait::timedOut) {
                return connectFailed(FailureKind::timedOut, "the agent did not take the connection within " + seconds(timeout));
            }
            // Becoming writable only says that the attempt has ended. SO_ERROR holds its outcome,
            // with 0 for connected.
            int pending = 0;
            socklen_t size = sizeof pending;
            // If waiting failed, getsockopt is skipped, so errno in the message is still poll's.
            if (wait == Wait::failed || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
                return connectFailed(FailureKind::connectionFailed, "connecting failed: " + errnoText(errno));
            }
            if (pending == 0) break;
            if (pending == ECONNREFUSED) {
                return connectFailed(FailureKind::noAgent, "no agent is running (" + errnoText(pending) + " at " + text + ")");
            }
            return connectFailed(FailureKind::connectionFailed, "cannot connect to " + text + ": " + errnoText(pending));
        }
        return connectFailed(FailureKind::connectionFailed, "cannot connect to " + text + ": " + errnoText(error));
    }
    ConnectResult result;
    // The timeout is stored as well and becomes the default for each later request.
    result.connection = HelperConnection(std::move(socket), timeout);
    return result;
}

ConnectResult HelperConnection::connect(std::string_view serviceName, std::chrono::milliseconds timeout) {
    // Checked before the name is used to build a path.
    if (!xpc_wire::isUsableServiceName(serviceName)) {
        return connectFailed(FailureKind::connectionFailed, "not a usable service name: " + std::string(serviceName));
    }
    std::optional<std::filesystem::path> path = xpc_wire::serviceSocketPath(serviceName);
    if (!path) {
        return connectFailed(FailureKind::connectionFailed,
                             "there is no private runtime directory ($XDG_RUNTIME_DIR, or /tmp/lab.orvik.halvorine.helper-UID)");
    }
    return connectToPath(*path, timeout);
}

ReplyResult HelperConnection::request(std::string_view selector) {
    // Each request gets a fresh deadline, so time spent connecting or on earlier requests does not
    // count against it.
    return requestBy(selector, deadlineAfter(timeout_), timeout_);
}

ReplyResult HelperConnection::requestBy(std::string_view selector, Clock::time_point deadline,
                                        std::chrono::milliseconds timeout) {
    if (!socket_) return failed(FailureKind::connectionFailed, "the connection is closed");
    // Rejected before a byte is sent, so the stream stays in step and the connection stays open.
    if (selector.size() > xpc_wire::maxSelectorBytes) {
        return failed(FailureKind::connectionFailed, "a selector of " + std::to_string(selector.size()) +
                                                         " bytes is longer than the " +
                                                         std::to_string(xpc_wire::maxSelectorBytes) + "-byte bound");
    }
    ReplyResult result;
    if (std::optional<Failure> sendFailure = sendAll(socket_.get(), xpc_wire::encodeRequest(selector), deadline, timeout)) {
        // Part of the frame may already have gone out, and a new request would be read as its
        // continuation.
        close();
        result.failure = std::move(sendFailure);
        return result;
    }
    Frame frame = receiveFrame(socket_.get(), deadline, timeout);
    if (frame.failure) {
        // Whatever arrives later would be taken for the next request's reply.
        close();
        result.failure = std::move(frame.failure);
        return result;
    }
    // The nil frame was read completely, so the connection stays open for the next request.
    if (!frame.document) {
        result.failure = failure(FailureKind::nilReply, "the agent answered with a nil reply");
        return result;
    }
    ReplyReadResult read = readHelperReply(*frame.document);
    // Moved only after the reader has used it, and before the verdict is checked, so that a
    // rejected reply still carries its bytes.
    result.rawReply = std::move(frame.document);
    if (!read.reply) {
        ReplyReadError error = read.error.value_or(ReplyReadError::notJson);
        result.failure = Failure{FailureKind::notADocument, "the reply " + describeReadError(error), error};
        return result;
    }
    result.reply = std::move(read.reply);
    return result;
}

ReplyResult requestOnce(std::string_view serviceName, std::string_view selector, std::chrono::milliseconds timeout) {
    // Taken before connecting, so both steps share it: with a timeout of 10 s and 4 s spent
    // connecting, the reply has 6 s left, while messages still name the 10 s given.
    Clock::time_point deadline = deadlineAfter(timeout);
    ConnectResult connected = HelperConnection::connect(serviceName, timeout);
    if (!connected.connection) {
        ReplyResult result;
        result.failure = std::move(connected.failure);
        return result;
    }
    return connected.connection->requestBy(selector, deadline, timeout);
}

}  // namespace halvorine::client
