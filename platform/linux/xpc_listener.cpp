// The XPC stand-in: one stream socket per mach service name, served by one event-loop thread.
// A connection is checked (same user, then the code requirement) before any byte is read, and
// a peer that breaks the frame format loses only its own connection.

#include "platform/xpc.h"

#include "platform/code_identity.h"
#include "platform/code_requirement.h"
#include "platform/unique_fd.h"
#include "platform/xpc_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace halvorine {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for any real client; a runaway one cannot take the agent's descriptors.
constexpr size_t maxConnections = 64;
// Requests of one connection that may wait for their replies before we stop reading it.
constexpr size_t maxPendingReplies = 4;
// Connections taken from one listener before the others have their turn.
constexpr int acceptsPerTurn = 8;
// A peer that starts a frame and stops sending loses its connection after this.
constexpr auto frameStallLimit = std::chrono::seconds(10);

struct ListenerSettings {
    std::string name;
    std::optional<CodeRequirement> requirement;
    XpcListenerDelegate* delegate = nullptr;
    XpcListener* owner = nullptr;
};

// Sockets handed over by socket activation, by the file name they are bound to. Taken once.
std::map<std::string, int>& activatedSockets() {
    static std::map<std::string, int>* const sockets = [] {
        auto* found = new std::map<std::string, int>;
        const char* pidText = std::getenv("LISTEN_PID");
        const char* countText = std::getenv("LISTEN_FDS");
        if (pidText == nullptr || countText == nullptr) return found;
        char* end = nullptr;
        long pid = std::strtol(pidText, &end, 10);
        long count = std::strtol(countText, &end, 10);
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        if (pid != ::getpid() || count <= 0 || count > 64) return found;
        constexpr int firstActivated = 3;
        for (int fd = firstActivated; fd < firstActivated + count; ++fd) {
            struct sockaddr_un address {};
            socklen_t length = sizeof address;
            int type = 0;
            socklen_t typeLength = sizeof type;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
                ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
                continue;
            }
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
            std::string path(address.sun_path, strnlen(address.sun_path, pathLength));
            (*found)[std::filesystem::path(path).filename().string()] = fd;
        }
        return found;
    }();
    return *sockets;
}

bool makeSocketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// True when nobody answers on the socket at `path`: it is left over from an earlier agent.
bool isStaleSocket(const sockaddr_un& address) {
    // Without blocking: a live socket whose queue is full must not hold our start.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
}

// Binds the service's socket ourselves; an existing one is replaced only when it is a dead
// socket of our own user.
UniqueFd bindServiceSocket(const std::string& name) {
    std::optional<std::filesystem::path> path = xpc_wire::serviceSocketPath(name);
    sockaddr_un address;
    if (!path || !makeSocketAddress(*path, address)) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        struct stat existing {};
        if (errno != EADDRINUSE || ::lstat(path->c_str(), &existing) != 0 || !S_ISSOCK(existing.st_mode) ||
            existing.st_uid != ::getuid() || !isStaleSocket(address)) {
            return {};
        }
        ::unlink(path->c_str());
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    }
    ::chmod(path->c_str(), 0600);
    if (::listen(fd.get(), SOMAXCONN) != 0) return {};
    return fd;
}

class Machinery;

// One accepted connection. The loop thread owns its socket and buffers; reply blocks, called on
// other threads, meet it only in `replies` under the lock.
class Connection final : public XpcConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(Machinery& machinery, uint64_t id, UniqueFd fd, pid_t pid)
        : machinery_(machinery), id_(id), fd_(std::move(fd)), pid_(pid) {}

    void setExportedInterface(XpcInterface interface) override { interface_ = std::move(interface); }
    void setExportedObject(std::shared_ptr<XpcExportedObject> object) override { object_ = std::move(object); }
    void resume() override { resumed_ = true; }
    pid_t processIdentifier() const override { return pid_; }

    bool resumed() const { return resumed_; }
    // Events are told apart by this, never by the descriptor number, which the next accepted
    // connection may reuse within the same batch of events.
    uint64_t id() const { return id_; }
    int fd() const { return fd_.get(); }

    // Loop thread: what the socket is waited for.
    uint32_t wantedEvents() const;
    // Loop thread: handles readiness; false when the connection is over.
    bool onReadable();
    bool onWritable();
    // Loop thread: moves finished replies, in order, to the output; false when over.
    bool collectReplies();
    bool stalled(Clock::time_point now) const { return frameStarted_ && now - *frameStarted_ > frameStallLimit; }
    // Loop thread: ends it; late replies are dropped.
    void close();

private:
    bool handleFrames();
    bool holdsIncompleteFrame() const {
        if (input_.empty()) return false;
        if (input_.size() < xpc_wire::headerBytes) return true;
        return input_.size() < xpc_wire::headerBytes + xpc_wire::decodeLength(reinterpret_cast<const unsigned char*>(input_.data()));
    }
    bool flush();
    bool over() const { return peerDone_ && outstanding() == 0 && output_.empty(); }
    size_t outstanding() const {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }

    Machinery& machinery_;
    const uint64_t id_;
    UniqueFd fd_;
    const pid_t pid_;
    XpcInterface interface_;
    std::shared_ptr<XpcExportedObject> object_;
    bool resumed_ = false;

    std::string input_;
    std::string output_;
    std::optional<Clock::time_point> frameStarted_;
    bool peerDone_ = false;  // the peer sends no more

    struct Reply {
        bool answered = false;
        std::optional<std::string> data;  // nothing: the nil data object
    };
    mutable std::mutex mutex_;
    std::deque<Reply> replies_;      // owed, in request order
    uint64_t firstReplyNumber_ = 0;  // number of replies_.front()
    bool closed_ = false;
};

// The event loop shared by every listener and connection of the process.
class Machinery {
public:
    static Machinery& shared() {
        // Never destroyed: its thread serves until the process ends.
        static Machinery* const instance = new Machinery;
        return *instance;
    }

    void addListener(UniqueFd fd, std::shared_ptr<ListenerSettings> settings) {
        std::lock_guard lock(mutex_);
        uint64_t id = nextId_++;
        struct epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event);
        listeners_[id] = {std::move(fd), std::move(settings)};
    }

    // Any thread: a reply of this connection is ready.
    void wake(const std::shared_ptr<Connection>& connection) {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(connection);
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
    }

private:
    static constexpr uint64_t wakeId = 0;

    Machinery() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        struct epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = wakeId;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event);
        std::thread([this] { run(); }).detach();
    }

    struct Listening {
        UniqueFd fd;
        std::shared_ptr<ListenerSettings> settings;
    };

    void run() {
        std::vector<struct epoll_event> events(64);
        for (;;) {
            int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 1000);
            // Connections first, new ones last: a peer that has already hung up frees its place
            // before anyone is turned away for want of one.
            std::vector<uint64_t> listening;
            for (int i = 0; i < count; ++i) {
                const struct epoll_event& event = events[static_cast<size_t>(i)];
                if (event.data.u64 == wakeId) drainWakes();
                else if (connections_.count(event.data.u64)) onConnectionEvent(connections_[event.data.u64], event.events);
                else listening.push_back(event.data.u64);
            }
            for (uint64_t id : listening) acceptAll(id);
            dropStalled();
        }
    }

    void onConnectionEvent(std::shared_ptr<Connection> connection, uint32_t what) {
        // A peer gone both ways can take no reply; one that only stopped sending still gets
        // the replies it is owed.
        bool alive = !(what & (EPOLLHUP | EPOLLERR));
        if (alive && (what & EPOLLIN)) alive = connection->onReadable();
        if (alive && (what & EPOLLOUT)) alive = connection->onWritable();
        settle(connection, alive);
    }

    void drainWakes() {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_.get(), &count, sizeof count);
        std::vector<std::weak_ptr<Connection>> ready;
        {
            std::lock_guard lock(mutex_);
            ready.swap(ready_);
        }
        for (const std::weak_ptr<Connection>& weak : ready) {
            std::shared_ptr<Connection> connection = weak.lock();
            if (!connection || !connections_.count(connection->id())) continue;
            settle(connection, connection->collectReplies());
        }
    }

    // Closes the connections whose peers have hung up both ways; true when one was closed.
    bool reclaimHungUp() {
        std::vector<struct pollfd> descriptors;
        std::vector<std::shared_ptr<Connection>> owners;
        for (const auto& [id, connection] : connections_) {
            descriptors.push_back({connection->fd(), 0, 0});
            owners.push_back(connection);
        }
        if (::poll(descriptors.data(), descriptors.size(), 0) <= 0) return false;
        bool reclaimed = false;
        for (size_t i = 0; i < descriptors.size(); ++i) {
            if (descriptors[i].revents & (POLLHUP | POLLERR)) {
                settle(owners[i], false);
                reclaimed = true;
            }
        }
        return reclaimed;
    }

    void acceptAll(uint64_t listenerId) {
        std::shared_ptr<ListenerSettings> listener;
        int listenFd = -1;
        {
            std::lock_guard lock(mutex_);
            auto found = listeners_.find(listenerId);
            if (found == listeners_.end()) return;
            listener = found->second.settings;
            listenFd = found->second.fd.get();
        }
        // A few at a time, so that a stream of new peers cannot starve the connections we have.
        for (int accepted = 0; accepted < acceptsPerTurn; ++accepted) {
            UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) return;
            if (connections_.size() >= maxConnections && !reclaimHungUp()) continue;  // closed at once
            // A peer already gone needs no look at its signature.
            struct pollfd gone {fd.get(), 0, 0};
            if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLHUP | POLLERR))) continue;
            struct ucred peer {};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) continue;
            // Text that could not be parsed admits nobody; so does a listener never given one.
            if (!listener->requirement || !processSatisfiesRequirement(peer.pid, *listener->requirement)) continue;
            auto connection = std::make_shared<Connection>(*this, nextId_++, std::move(fd), peer.pid);
            if (listener->delegate == nullptr || !listener->delegate->shouldAcceptNewConnection(*listener->owner, *connection) ||
                !connection->resumed()) {
                continue;
            }
            struct epoll_event event {};
            event.events = connection->wantedEvents();
            event.data.u64 = connection->id();
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->fd(), &event);
            connections_[connection->id()] = connection;
        }
    }

    void settle(const std::shared_ptr<Connection>& connection, bool alive) {
        if (!alive) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->fd(), nullptr);
            connections_.erase(connection->id());
            connection->close();
            return;
        }
        struct epoll_event event {};
        event.events = connection->wantedEvents();
        event.data.u64 = connection->id();
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection->fd(), &event);
    }

    void dropStalled() {
        Clock::time_point now = Clock::now();
        std::vector<std::shared_ptr<Connection>> stalled;
        for (const auto& [id, connection] : connections_) {
            if (connection->stalled(now)) stalled.push_back(connection);
        }
        for (const auto& connection : stalled) settle(connection, false);
    }

    UniqueFd epoll_;
    UniqueFd wakeFd_;
    std::atomic<uint64_t> nextId_ = wakeId + 1;
    std::mutex mutex_;  // guards listeners_ and ready_
    std::map<uint64_t, Listening> listeners_;
    std::vector<std::weak_ptr<Connection>> ready_;
    std::map<uint64_t, std::shared_ptr<Connection>> connections_;  // loop thread only
};

uint32_t Connection::wantedEvents() const {
    uint32_t events = 0;
    // Reading stops while enough replies are owed or unsent, so a peer that never reads its
    // replies holds a bounded amount of our memory.
    if (!peerDone_ && outstanding() < maxPendingReplies && output_.size() < (1u << 20)) events |= EPOLLIN;
    if (!output_.empty()) events |= EPOLLOUT;
    return events;
}

bool Connection::onReadable() {
    char buffer[4096];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
        // A frame cut short by the end of input is a broken frame; otherwise the replies owed
        // are still delivered, in case the peer only shut down its sending side.
        if (!input_.empty()) return false;
        peerDone_ = true;
        return !over();
    }
    input_.append(buffer, static_cast<size_t>(n));
    return handleFrames();
}

bool Connection::handleFrames() {
    while (outstanding() < maxPendingReplies) {
        xpc_wire::RequestFrame frame = xpc_wire::readRequestFrame(input_, interface_.selectors);
        if (frame.kind == xpc_wire::FrameKind::incomplete) break;
        if (frame.kind == xpc_wire::FrameKind::broken || !object_) return false;
        std::string selector(frame.selector);
        input_.erase(0, frame.consumed);

        uint64_t number;
        {
            std::lock_guard lock(mutex_);
            number = firstReplyNumber_ + replies_.size();
            replies_.emplace_back();
        }
        std::weak_ptr<Connection> weakSelf = weak_from_this();
        auto answered = std::make_shared<std::once_flag>();
        object_->invoke(selector, [weakSelf, number, answered](std::optional<std::string> data) {
            std::call_once(*answered, [&] {
                std::shared_ptr<Connection> self = weakSelf.lock();
                if (!self) return;
                {
                    std::lock_guard lock(self->mutex_);
                    if (self->closed_ || number < self->firstReplyNumber_) return;
                    self->replies_[number - self->firstReplyNumber_] = {true, std::move(data)};
                }
                self->machinery_.wake(self);
            });
        });
    }
    // Only a frame still missing bytes is timed, from its first byte; whole frames waiting for
    // room are not the peer's delay.
    if (!holdsIncompleteFrame()) frameStarted_.reset();
    else if (!frameStarted_) frameStarted_ = Clock::now();
    return true;
}

bool Connection::collectReplies() {
    {
        std::lock_guard lock(mutex_);
        while (!replies_.empty() && replies_.front().answered) {
            output_ += xpc_wire::encodeReply(replies_.front().data);
            replies_.pop_front();
            ++firstReplyNumber_;
        }
    }
    if (!flush()) return false;
    // Room for more requests may have opened.
    if (!peerDone_ && !handleFrames()) return false;
    return !over();
}

bool Connection::onWritable() { return flush() && handleFrames() && !over(); }

bool Connection::flush() {
    while (!output_.empty()) {
        ssize_t n = ::send(fd_.get(), output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        output_.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void Connection::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        replies_.clear();
    }
    fd_.reset();
}

}  // namespace

struct XpcListener::State {
    std::shared_ptr<ListenerSettings> settings = std::make_shared<ListenerSettings>();
    bool resumed = false;
};

XpcListener::XpcListener(std::string machServiceName) : state_(std::make_shared<State>()) {
    state_->settings->name = std::move(machServiceName);
    state_->settings->owner = this;
}

XpcListener::~XpcListener() = default;

const std::string& XpcListener::serviceName() const { return state_->settings->name; }

void XpcListener::setConnectionCodeSigningRequirement(const std::string& requirement) {
    state_->settings->requirement = CodeRequirement::parse(requirement);
}

void XpcListener::setDelegate(XpcListenerDelegate* delegate) { state_->settings->delegate = delegate; }

void XpcListener::resume() {
    if (state_->resumed) return;
    state_->resumed = true;
    UniqueFd fd;
    std::map<std::string, int>& activated = activatedSockets();
    auto handed = activated.find(state_->settings->name);
    if (handed != activated.end()) {
        fd.reset(handed->second);
        activated.erase(handed);
    } else {
        fd = bindServiceSocket(state_->settings->name);
    }
    // Without a socket this listener simply receives no connections.
    if (fd) Machinery::shared().addListener(std::move(fd), state_->settings);
}

}  // namespace halvorine
