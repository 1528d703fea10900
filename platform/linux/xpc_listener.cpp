// The XPC stand-in: one stream socket per mach service name, served by one event-loop thread.
// A connection is checked (same user, then the code requirement) before any byte is read; the
// code check runs on checker threads, so a slow one never stops the loop. A peer that breaks the
// frame format loses only its own connection.

#include "platform/xpc.h"

#include "platform/code_identity.h"
#include "platform/code_requirement.h"
#include "platform/temporary_directory.h"
#include "platform/unique_fd.h"
#include "platform/xpc_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace halvorine {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for any real client; a runaway one cannot take the agent's descriptors. Peers whose
// code is still being checked hold a place too.
constexpr size_t maxConnections = 64;
// One process's share of those places. The main application needs one or two; eight leave room
// for an instance starting while the old one is still connected, and keep any one process to
// an eighth of the agent.
constexpr size_t maxConnectionsPerProcess = 8;
// Requests of one connection that may wait for their replies before we stop reading it.
constexpr size_t maxPendingReplies = 4;
// Requests handed to the service and not answered yet, over all connections: the most work the
// service's queue ever holds. At the bound no connection is read until one is answered, so
// further requests wait unread in their sockets; none is dropped.
constexpr size_t maxQueuedRequests = 64;
// Connections taken from one listener before the others have their turn.
constexpr int acceptsPerTurn = 8;
// A peer that starts a frame and stops sending loses its connection after this.
constexpr auto frameStallLimit = std::chrono::seconds(10);
// Threads that check new peers' code, off the event loop. One process's peers are checked one
// at a time, so a peer whose check is slow holds at most one of them.
constexpr size_t maxCheckers = 4;

struct ListenerSettings {
    std::string name;
    std::optional<CodeRequirement> requirement;
    XpcListenerDelegate* delegate = nullptr;
    XpcListener* owner = nullptr;
};

// What socket activation handed over: the sockets, by the file name they are bound to, and
// whether it was meant for us at all. Taken once.
struct Activation {
    bool forUs = false;
    std::map<std::string, int> sockets;
};

Activation& activation() {
    static Activation* const taken = [] {
        auto* found = new Activation;
        const char* pidText = std::getenv("LISTEN_PID");
        const char* countText = std::getenv("LISTEN_FDS");
        if (pidText == nullptr || countText == nullptr) return found;
        char* end = nullptr;
        long pid = std::strtol(pidText, &end, 10);
        long count = std::strtol(countText, &end, 10);
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        if (pid != ::getpid()) return found;
        found->forUs = true;
        if (count <= 0 || count > 64) return found;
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
            found->sockets[std::filesystem::path(path).filename().string()] = fd;
        }
        return found;
    }();
    return *taken;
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

// The socket files we made, for their removal as the process ends; a fixed table, so that a
// signal handler may walk it without a lock. An entry is written whole and published (by raising
// the count) before its file can exist; one no longer needed is marked so, never shifted.
enum class BoundKind : int {
    // A temporary name: ours alone, so whatever socket is there is ours.
    temporary,
    // A service path: ours only while it is still the file we linked there.
    service,
    unused,
};
struct BoundSocket {
    char path[sizeof(sockaddr_un::sun_path)];
    dev_t device;
    ino_t inode;
    std::atomic<BoundKind> kind;
};
static_assert(std::atomic<BoundKind>::is_always_lock_free);
constexpr size_t maxBoundSockets = 32;
BoundSocket boundSockets[maxBoundSockets];
std::atomic<size_t> boundSocketCount = 0;
std::mutex boundSocketsMutex;  // serialises writers; the handler needs none

bool isSocketWeBound(const char* path, dev_t device, ino_t inode) {
    struct stat info {};
    return ::lstat(path, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == device && info.st_ino == inode;
}

// Publishes an entry for `path`; nothing when the table is full.
BoundSocket* noteSocketFile(const char* path, BoundKind kind, dev_t device = 0, ino_t inode = 0) {
    std::lock_guard lock(boundSocketsMutex);
    size_t slot = boundSocketCount.load();
    if (slot >= maxBoundSockets) return nullptr;
    BoundSocket& entry = boundSockets[slot];
    std::memcpy(entry.path, path, sizeof entry.path);
    entry.device = device;
    entry.inode = inode;
    entry.kind.store(kind);
    boundSocketCount.store(slot + 1);
    return &entry;
}

void forget(BoundSocket* entry) {
    if (entry != nullptr) entry->kind.store(BoundKind::unused);
}

std::string failureAt(const std::filesystem::path& path, int error) { return path.string() + ": " + std::strerror(error); }

// A name beside `path` that no service can have (those never start with a dot), random so that
// nobody else uses it; shorter when the long form would not fit in a socket address. Without
// one, `error` says why.
std::optional<sockaddr_un> temporaryAddressBeside(const std::filesystem::path& path, int& error) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        error = errno;
        return std::nullopt;
    }
    std::string suffix;
    for (unsigned char byte : random) suffix += letters[byte % (sizeof letters - 1)];
    sockaddr_un address;
    for (const std::string& name : {"." + path.filename().string() + "." + suffix, "." + suffix}) {
        if (makeSocketAddress(path.parent_path() / name, address)) return address;
    }
    error = ENAMETOOLONG;
    return std::nullopt;
}

// Binds the service's socket ourselves. It listens under a temporary name first and is then
// linked to its service path, which creates it only where nothing is: so a socket found at a
// service path always listens already, and the probe for a dead one cannot mistake a starting
// agent's socket for one. An existing one is replaced only when it is a dead socket of our own
// user. Without a socket, `failure` says why.
UniqueFd bindServiceSocket(const std::string& name, std::optional<std::string>& failure) {
    if (!xpc_wire::isUsableServiceName(name)) {
        failure = name + ": not a name a socket file can have";
        return {};
    }
    std::optional<std::filesystem::path> path = xpc_wire::serviceSocketPath(name);
    if (!path) {
        failure = name + ": no private directory for its socket: " +
                  privateTemporaryDirectoryReason().value_or("none could be made");
        return {};
    }
    sockaddr_un address;
    if (!makeSocketAddress(*path, address)) {
        failure = failureAt(*path, ENAMETOOLONG);
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        failure = failureAt(*path, errno);
        return {};
    }
    // A random name taken by another process is met again only by chance: a few tries suffice.
    BoundSocket* temporary = nullptr;
    sockaddr_un temporaryAddress;
    for (int attempt = 0; attempt < 4 && temporary == nullptr; ++attempt) {
        int error = 0;
        std::optional<sockaddr_un> candidate = temporaryAddressBeside(*path, error);
        if (!candidate) {
            failure = failureAt(*path, error);
            return {};
        }
        temporaryAddress = *candidate;
        // Published before the file can exist, so that a signal in between leaves nothing behind.
        temporary = noteSocketFile(temporaryAddress.sun_path, BoundKind::temporary);
        if (temporary == nullptr) {
            failure = failureAt(*path, ENFILE);
            return {};
        }
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&temporaryAddress), sizeof temporaryAddress) == 0) break;
        error = errno;
        forget(temporary);
        temporary = nullptr;
        if (error != EADDRINUSE) {
            failure = failureAt(*path, error);
            return {};
        }
    }
    if (temporary == nullptr) {
        failure = failureAt(*path, EADDRINUSE);
        return {};
    }
    const char* temporaryPath = temporaryAddress.sun_path;
    auto dropTemporary = [&] {
        ::unlink(temporaryPath);
        forget(temporary);
    };
    // The file's identity from the name nobody else uses: the service path may hold another's.
    struct stat bound {};
    if (::lstat(temporaryPath, &bound) != 0 || ::chmod(temporaryPath, 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        failure = failureAt(*path, errno);
        dropTemporary();
        return {};
    }
    BoundSocket* service = noteSocketFile(address.sun_path, BoundKind::service, bound.st_dev, bound.st_ino);
    if (service == nullptr) {
        failure = failureAt(*path, ENFILE);
        dropTemporary();
        return {};
    }
    int linked = ::link(temporaryPath, address.sun_path);
    if (linked != 0 && errno == EEXIST) {
        struct stat existing {};
        if (::lstat(address.sun_path, &existing) == 0 && S_ISSOCK(existing.st_mode) && existing.st_uid == ::getuid() &&
            isStaleSocket(address)) {
            ::unlink(address.sun_path);
            linked = ::link(temporaryPath, address.sun_path);
        } else {
            errno = EEXIST;
        }
    }
    if (linked != 0) {
        int error = errno;
        failure = failureAt(*path, error == EEXIST ? EADDRINUSE : error);
        forget(service);
        dropTemporary();
        return {};
    }
    dropTemporary();
    return fd;
}

class Machinery;

// One accepted connection. The loop thread owns its buffers; reply blocks and liveness checks,
// called on other threads, meet it only under the lock.
class Connection final : public XpcConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(Machinery& machinery, uint64_t id, UniqueFd fd, pid_t pid)
        : machinery_(machinery), id_(id), fd_(std::move(fd)), pid_(pid), lastActive_(Clock::now()) {}

    void setExportedInterface(XpcInterface interface) override { interface_ = std::move(interface); }
    void setExportedObject(std::shared_ptr<XpcExportedObject> object) override { object_ = std::move(object); }
    void resume() override { resumed_ = true; }
    pid_t processIdentifier() const override { return pid_; }

    bool resumed() const { return resumed_; }
    // Events are told apart by this, never by the descriptor number, which the next accepted
    // connection may reuse within the same batch of events.
    uint64_t id() const { return id_; }
    // Loop thread only: the loop is the one that closes it.
    int fd() const { return fd_.get(); }

    // Loop thread: what the socket is waited for.
    uint32_t wantedEvents() const;
    // Loop thread: handles readiness; false when the connection is over.
    bool onReadable();
    bool onWritable();
    // Loop thread: moves finished replies, in order, to the output; false when over.
    bool collectReplies();
    // Loop thread: reads the requests already buffered, once there is room for them again.
    bool resumeReading() { return handleFrames() && !over(); }
    bool stalled(Clock::time_point now) const { return frameStarted_ && now - *frameStarted_ > frameStallLimit; }
    // Loop thread: owes nothing and holds nothing, so it can be closed without losing a request
    // or a reply: no request in flight, no reply unsent, no byte of a frame read or waiting.
    bool idle() const;
    Clock::time_point lastActive() const { return lastActive_; }
    // Loop thread: every reply already given to a reply block is written (or could not be, the
    // peer being gone).
    bool repliesWritten() const;
    // Any thread: the peer can still take a reply. A peer that shut down only its sending side
    // still can; one gone both ways cannot, whether or not the loop is reading it.
    bool peerConnected() const;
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
    UniqueFd fd_;  // reset under mutex_, so that a liveness check never polls a reused number
    const pid_t pid_;
    XpcInterface interface_;
    std::shared_ptr<XpcExportedObject> object_;
    bool resumed_ = false;

    std::string input_;
    std::string output_;
    std::optional<Clock::time_point> frameStarted_;
    bool peerDone_ = false;  // the peer sends no more
    Clock::time_point lastActive_;  // the last request read or reply written

    struct Reply {
        bool answered = false;
        std::optional<std::string> data;  // nothing: the nil data object
    };
    mutable std::mutex mutex_;
    std::deque<Reply> replies_;      // owed, in request order
    uint64_t firstReplyNumber_ = 0;  // number of replies_.front()
    bool closed_ = false;
};

// A new peer of our own user, waiting for (or through) the check of its code.
struct Newcomer {
    UniqueFd fd;
    pid_t pid = 0;
    std::shared_ptr<ListenerSettings> listener;
    bool admitted = false;
};

bool hungUp(int fd) {
    struct pollfd entry {fd, 0, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR));
}

// The event loop shared by every listener and connection of the process.
class Machinery {
public:
    static Machinery& shared() {
        // Never destroyed: its threads serve until the process ends.
        static Machinery* const instance = [] {
            auto* made = new Machinery;
            existing_.store(made);
            return made;
        }();
        return *instance;
    }
    // Nothing until a listener has been resumed.
    static Machinery* existing() { return existing_.load(); }

    void addListener(UniqueFd fd, std::shared_ptr<ListenerSettings> settings) {
        std::lock_guard lock(mutex_);
        uint64_t id = nextId_++;
        struct epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event);
        listeners_[id] = {std::move(fd), std::move(settings)};
    }

    // Any thread: a reply of this connection is ready, or (without one) a checked peer is.
    void wake(const std::shared_ptr<Connection>& connection) {
        if (connection) {
            std::lock_guard lock(mutex_);
            ready_.push_back(connection);
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
    }

    // Loop thread: whether another request may go to the service now.
    bool roomForRequests() {
        if (exiting_.load()) return false;
        if (queued_.load() < maxQueuedRequests) return true;
        starved_ = true;
        return false;
    }
    void requestQueued() { ++queued_; }
    // Any thread, from a reply block.
    void requestAnswered() { --queued_; }

    // Any thread: stops reading requests and waits until the replies already given are written.
    bool flush(Clock::time_point deadline) {
        exiting_.store(true);
        std::unique_lock lock(mutex_);
        flushWanted_ = true;
        lock.unlock();
        wake(nullptr);
        lock.lock();
        return flushed_.wait_until(lock, deadline, [this] { return flushDone_; });
    }

private:
    static constexpr uint64_t wakeId = 0;
    static inline std::atomic<Machinery*> existing_ = nullptr;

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
            // Exiting, we look often whether everything is written.
            int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), exiting_.load() ? 10 : 1000);
            // Connections first, new ones last: a peer that has already hung up frees its place
            // before anyone is turned away for want of one.
            std::vector<uint64_t> listening;
            for (int i = 0; i < count; ++i) {
                // Copied out: the kernel's event layout is packed, so its fields may not be
                // referred to in place.
                const uint64_t id = events[static_cast<size_t>(i)].data.u64;
                const uint32_t what = events[static_cast<size_t>(i)].events;
                if (id == wakeId) drainWakes();
                else if (connections_.count(id)) onConnectionEvent(connections_[id], what);
                else listening.push_back(id);
            }
            for (uint64_t id : listening) acceptAll(id);
            dropStalled();
            if (exiting_.load()) reportFlushed();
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
        admitChecked();
        // Answers have made room: connections that stopped for want of it read on.
        if (starved_ && queued_.load() < maxQueuedRequests) {
            starved_ = false;
            std::vector<std::shared_ptr<Connection>> all;
            for (const auto& [id, connection] : connections_) all.push_back(connection);
            for (const auto& connection : all) {
                if (connections_.count(connection->id())) settle(connection, connection->resumeReading());
            }
        }
    }

    void reportFlushed() {
        for (const auto& [id, connection] : connections_) {
            if (!connection->repliesWritten()) return;
        }
        std::lock_guard lock(mutex_);
        if (flushWanted_ && !flushDone_) {
            flushDone_ = true;
            flushed_.notify_all();
        }
    }

    // Closes the connections whose peers have hung up both ways.
    void reclaimHungUp() {
        std::vector<struct pollfd> descriptors;
        std::vector<std::shared_ptr<Connection>> owners;
        for (const auto& [id, connection] : connections_) {
            descriptors.push_back({connection->fd(), 0, 0});
            owners.push_back(connection);
        }
        if (::poll(descriptors.data(), descriptors.size(), 0) <= 0) return;
        for (size_t i = 0; i < descriptors.size(); ++i) {
            if (descriptors[i].revents & (POLLHUP | POLLERR)) settle(owners[i], false);
        }
    }

    // Closes the connection idle the longest, of process `pid` or of anyone; false when every
    // one has something in hand.
    bool reclaimIdle(std::optional<pid_t> pid) {
        std::shared_ptr<Connection> oldest;
        for (const auto& [id, connection] : connections_) {
            if (pid && connection->processIdentifier() != *pid) continue;
            if (!connection->idle()) continue;
            if (!oldest || connection->lastActive() < oldest->lastActive()) oldest = connection;
        }
        if (!oldest) return false;
        settle(oldest, false);
        return true;
    }

    size_t heldBy(pid_t pid) const {
        auto found = held_.find(pid);
        return found == held_.end() ? 0 : found->second;
    }
    void release(pid_t pid) {
        auto found = held_.find(pid);
        if (found != held_.end() && --found->second == 0) held_.erase(found);
    }

    // Finds a place for a newcomer of process `pid`: peers that have hung up give theirs back
    // first, then the connection idle the longest (of the same process when that process holds
    // its whole share). False when every place is in use.
    bool makeRoom(pid_t pid) {
        auto crowded = [&] { return heldBy(pid) >= maxConnectionsPerProcess || connections_.size() + checking_ >= maxConnections; };
        if (!crowded()) return true;
        reclaimHungUp();
        if (!crowded()) return true;
        if (heldBy(pid) >= maxConnectionsPerProcess && !reclaimIdle(pid)) return false;
        if (connections_.size() + checking_ >= maxConnections && !reclaimIdle(std::nullopt)) return false;
        return !crowded();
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
            // A peer already gone needs no look at its signature.
            if (hungUp(fd.get())) continue;
            struct ucred peer {};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) continue;
            // Text that could not be parsed admits nobody; so does a listener never given one.
            if (!listener->requirement || exiting_.load()) continue;
            if (!makeRoom(peer.pid)) {
                // Told apart from a refusal, so that the client knows to come back later.
                std::string busy = xpc_wire::encodeBusy();
                [[maybe_unused]] ssize_t sent = ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                continue;
            }
            ++held_[peer.pid];
            ++checking_;
            auto newcomer = std::make_unique<Newcomer>();
            newcomer->fd = std::move(fd);
            newcomer->pid = peer.pid;
            newcomer->listener = listener;
            enqueueCheck(std::move(newcomer));
        }
    }

    // Loop thread: hands a newcomer to the checkers, starting one if none is free.
    void enqueueCheck(std::unique_ptr<Newcomer> newcomer) {
        std::lock_guard lock(checkMutex_);
        toCheck_.push_back(std::move(newcomer));
        if (idleCheckers_ == 0 && checkers_ < maxCheckers) {
            ++checkers_;
            ++idleCheckers_;
            std::thread([this] { checkNewcomers(); }).detach();
        }
        checkWake_.notify_all();
    }

    // A checker thread: takes the oldest newcomer whose process has no check running, checks
    // it, and hands it back to the loop.
    void checkNewcomers() {
        std::unique_lock lock(checkMutex_);
        for (;;) {
            auto next = toCheck_.end();
            checkWake_.wait(lock, [&] {
                next = std::find_if(toCheck_.begin(), toCheck_.end(),
                                    [&](const std::unique_ptr<Newcomer>& waiting) { return !beingChecked_.count(waiting->pid); });
                return next != toCheck_.end();
            });
            std::unique_ptr<Newcomer> newcomer = std::move(*next);
            toCheck_.erase(next);
            beingChecked_.insert(newcomer->pid);
            --idleCheckers_;
            lock.unlock();
            // One that gave up while it waited needs no check either.
            newcomer->admitted = !hungUp(newcomer->fd.get()) &&
                                 processSatisfiesRequirement(newcomer->pid, *newcomer->listener->requirement);
            lock.lock();
            beingChecked_.erase(newcomer->pid);
            ++idleCheckers_;
            checked_.push_back(std::move(newcomer));
            // The next peer of the same process may now be taken.
            checkWake_.notify_all();
            wake(nullptr);
        }
    }

    // Loop thread: lets in the newcomers that passed; the others are closed without a word.
    void admitChecked() {
        std::vector<std::unique_ptr<Newcomer>> done;
        {
            std::lock_guard lock(checkMutex_);
            done.swap(checked_);
        }
        for (std::unique_ptr<Newcomer>& newcomer : done) {
            --checking_;
            if (!newcomer->admitted || exiting_.load()) {
                release(newcomer->pid);
                continue;
            }
            auto connection = std::make_shared<Connection>(*this, nextId_++, std::move(newcomer->fd), newcomer->pid);
            ListenerSettings& listener = *newcomer->listener;
            if (listener.delegate == nullptr || !listener.delegate->shouldAcceptNewConnection(*listener.owner, *connection) ||
                !connection->resumed()) {
                release(newcomer->pid);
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
            if (!connections_.erase(connection->id())) return;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->fd(), nullptr);
            release(connection->processIdentifier());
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
    std::mutex mutex_;  // guards listeners_, ready_ and the flush state
    std::map<uint64_t, Listening> listeners_;
    std::vector<std::weak_ptr<Connection>> ready_;
    bool flushWanted_ = false;
    bool flushDone_ = false;
    std::condition_variable flushed_;
    std::atomic<bool> exiting_ = false;
    std::atomic<size_t> queued_ = 0;

    // Loop thread only.
    std::map<uint64_t, std::shared_ptr<Connection>> connections_;
    std::map<pid_t, size_t> held_;  // places per process: connections and peers being checked
    size_t checking_ = 0;           // newcomers handed to the checkers and not yet back
    bool starved_ = false;          // a connection stopped reading for want of room

    std::mutex checkMutex_;  // guards what follows
    std::condition_variable checkWake_;
    std::deque<std::unique_ptr<Newcomer>> toCheck_;
    std::vector<std::unique_ptr<Newcomer>> checked_;
    std::set<pid_t> beingChecked_;
    size_t checkers_ = 0;
    size_t idleCheckers_ = 0;
};

uint32_t Connection::wantedEvents() const {
    uint32_t events = 0;
    // Reading stops while enough replies are owed or unsent, so a peer that never reads its
    // replies holds a bounded amount of our memory.
    if (!peerDone_ && outstanding() < maxPendingReplies && machinery_.roomForRequests() && output_.size() < (1u << 20)) {
        events |= EPOLLIN;
    }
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
    while (outstanding() < maxPendingReplies && machinery_.roomForRequests()) {
        xpc_wire::RequestFrame frame = xpc_wire::readRequestFrame(input_, interface_.selectors);
        if (frame.kind == xpc_wire::FrameKind::incomplete) break;
        if (frame.kind == xpc_wire::FrameKind::broken || !object_) return false;
        std::string selector(frame.selector);
        input_.erase(0, frame.consumed);
        lastActive_ = Clock::now();

        uint64_t number;
        {
            std::lock_guard lock(mutex_);
            number = firstReplyNumber_ + replies_.size();
            replies_.emplace_back();
        }
        std::weak_ptr<Connection> weakSelf = weak_from_this();
        Machinery* machinery = &machinery_;
        auto answered = std::make_shared<std::once_flag>();
        machinery_.requestQueued();
        object_->invoke(
            selector,
            [weakSelf, machinery, number, answered](std::optional<std::string> data) {
                std::call_once(*answered, [&] {
                    machinery->requestAnswered();
                    std::shared_ptr<Connection> self = weakSelf.lock();
                    if (self) {
                        std::lock_guard lock(self->mutex_);
                        if (self->closed_ || number < self->firstReplyNumber_) self.reset();
                        else self->replies_[number - self->firstReplyNumber_] = {true, std::move(data)};
                    }
                    // Woken either way: the answer may have made room for waiting requests.
                    machinery->wake(self);
                });
            },
            [weakSelf] {
                std::shared_ptr<Connection> self = weakSelf.lock();
                return self && self->peerConnected();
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
        lastActive_ = Clock::now();
    }
    return true;
}

bool Connection::idle() const {
    if (!input_.empty() || !output_.empty() || outstanding() != 0) return false;
    // A request that has arrived but is not read yet is in hand too.
    int waiting = 0;
    return ::ioctl(fd_.get(), FIONREAD, &waiting) == 0 && waiting == 0;
}

bool Connection::repliesWritten() const {
    if (!output_.empty()) return false;
    std::lock_guard lock(mutex_);
    return replies_.empty() || !replies_.front().answered;
}

bool Connection::peerConnected() const {
    std::lock_guard lock(mutex_);
    return !closed_ && !hungUp(fd_.get());
}

void Connection::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    replies_.clear();
    fd_.reset();
}

}  // namespace

struct XpcListener::State {
    std::shared_ptr<ListenerSettings> settings = std::make_shared<ListenerSettings>();
    bool resumed = false;
    std::optional<std::string> failure;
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
    Activation& activated = activation();
    auto handed = activated.sockets.find(state_->settings->name);
    if (handed != activated.sockets.end()) {
        fd.reset(handed->second);
        activated.sockets.erase(handed);
    } else if (activated.forUs) {
        // Binding beside the manager's sockets would listen where it sends nobody.
        state_->failure = state_->settings->name + ": socket activation handed over no socket for it";
    } else {
        fd = bindServiceSocket(state_->settings->name, state_->failure);
    }
    // Without a socket this listener simply receives no connections.
    if (fd) Machinery::shared().addListener(std::move(fd), state_->settings);
}

const std::optional<std::string>& XpcListener::listenFailure() const { return state_->failure; }

bool xpcSocketActivated() { return activation().forUs; }

void xpcRemoveBoundSockets() noexcept {
    size_t count = boundSocketCount.load();
    for (size_t i = 0; i < count; ++i) {
        const BoundSocket& socket = boundSockets[i];
        struct stat info {};
        switch (socket.kind.load()) {
        case BoundKind::temporary:
            if (::lstat(socket.path, &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket.path);
            break;
        case BoundKind::service:
            if (isSocketWeBound(socket.path, socket.device, socket.inode)) ::unlink(socket.path);
            break;
        case BoundKind::unused:
            break;
        }
    }
}

void xpcFlushReplies(std::chrono::milliseconds bound) {
    if (Machinery* machinery = Machinery::existing()) machinery->flush(Clock::now() + bound);
}

}  // namespace halvorine
