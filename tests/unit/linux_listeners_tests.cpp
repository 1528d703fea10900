/*
 * Checks the reading of listening TCP sockets from the kernel's tables, starting with single
 * strings and ending with live processes. Table-driven cases cover addresses, table lines, socket
 * links and process names, and the next tests join sockets to owners by inode number. Whole reads
 * then run over a fixture tree, over temporary trees built on the spot, and over this machine's
 * own /proc. The last group forks a process that holds a socket and a second one that confines
 * itself before reading, and passes results back through pipes. The inode is the link throughout:
 * a table line gives a port, address and inode, and a process's descriptor links say who holds
 * that inode.
 */
#include "readers/linux_listeners.h"

#include "platform/confinement.h"
#include "platform/running_program.h"

#include "tests/support/run_command.h"
#include "tests/support/as_nobody.h"
#include "tests/support/test_support.h"
#include "text/text.h"
#include "ui/status_summary.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <bit>
#include <functional>
#include <set>

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using Listeners = std::vector<HelperListener>;


// The kernel writes addresses as native words; the tables hold this (little-endian) machine's
// captures.
#define NEED_LITTLE_ENDIAN()                                                                 \
    do {                                                                                     \
        if (std::endian::native != std::endian::little) GTEST_SKIP() << "captures are little-endian"; \
    } while (0)

// Works for each parameter struct here because they all have a name field. GoogleTest accepts
// letters and digits in these names and wants them unique within one instantiation, so a new row
// needs a fresh name without spaces or dashes.
auto caseName = [](const auto& info) { return std::string(info.param.name); };

// ---- addresses ----

struct AddressCase {
    const char* name;
    std::string hex;
    // Nothing here means the text must be refused, which is different from the wildcard result
    // "*".
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class ProcNetAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ProcNetAddress, GivesTheMacReadersForms) {
    NEED_LITTLE_ENDIAN();
    EXPECT_EQ(procNetAddress(GetParam().hex), GetParam().expected);
}

// Each group of eight digits is one 32-bit word with its bytes reversed. 0A01A8C0 lies in memory
// as C0 A8 01 0A, which is 192.168.1.10. An IPv6 address is four such words, so 000080FE opens
// with FE 80 and a last word of 01000000 ends in 1. The mapped rows keep their ::ffff: prefix
// unless the IPv4 part is all zero, which becomes "*".
INSTANTIATE_TEST_SUITE_P(
    Table, ProcNetAddress,
    ::testing::Values(
        AddressCase{"Ipv4Loopback", "0100007F", "127.0.0.1"},
        AddressCase{"Ipv4Lan", "0A01A8C0", "192.168.1.10"},
        AddressCase{"Ipv4LowerCaseHex", "0a01a8c0", "192.168.1.10"},
        AddressCase{"Ipv4AnyIsWildcard", "00000000", "*"},
        AddressCase{"Ipv6AnyIsWildcard", std::string(32, '0'), "*"},
        AddressCase{"Ipv6Loopback", "00000000000000000000000001000000", "::1"},
        AddressCase{"Ipv6LinkLocalCompressed", "000080FE000000000000000001000000", "fe80::1"},
        AddressCase{"Ipv6Documentation", "B80D0120000000000000000001000000", "2001:db8::1"},
        AddressCase{"V4MappedLoopbackStaysMapped", "0000000000000000FFFF00000100007F", "::ffff:127.0.0.1"},
        AddressCase{"V4MappedLanStaysMapped", "0000000000000000FFFF00000A01A8C0", "::ffff:192.168.1.10"},
        AddressCase{"V4MappedAnyIsWildcard", "0000000000000000FFFF000000000000", "*"},
        AddressCase{"SevenDigits", "0100007", std::nullopt},
        AddressCase{"NineDigits", "0100007F0", std::nullopt},
        AddressCase{"ThirtyOneDigits", std::string(31, '0'), std::nullopt},
        AddressCase{"NotHex", "0100007G", std::nullopt},
        AddressCase{"SignInside", "+100007F", std::nullopt},
        AddressCase{"Ipv6NotHex", "0000000000000000FFFF0000010000ZZ", std::nullopt},
        AddressCase{"Empty", "", std::nullopt}),
    caseName);

// ---- lines of /proc/net/tcp and tcp6 ----

const std::string header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

// Builds one row in the kernel's column layout with a uid of 0. Local address and port, state and
// inode are the parts that vary. State 0A is a listening socket, 01 an established one and 06 one
// in time-wait.
std::string tcpLine(const std::string& local, const std::string& state, const std::string& inode) {
    return "   0: " + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 " + inode + " 1 000000007994958b 100 0 0 10 0";
}

// The same line with another user's number in its uid column.
std::string withUid(std::string line, const std::string& uid) {
    const std::string column = "     0        0 ";
    // The searched text is the uid and timeout columns with their exact spacing. If the spacing in
    // tcpLine changes, find gives npos and replace throws, so the two must be edited together.
    return line.replace(line.find(column), column.size(), "  " + uid + "        0 ");
}

struct LineCase {
    const char* name;
    std::string line;
    std::optional<LinuxListeningSocket> expected;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ProcNetTcpLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProcNetTcpLine, KeepsOnlyWellFormedListeners) {
    NEED_LITTLE_ENDIAN();
    std::vector<LinuxListeningSocket> expected;
    if (GetParam().expected) expected.push_back(*GetParam().expected);
    // The header goes in front of each row, so the cases also require that the header itself
    // yields no socket. A refused row must give an empty list.
    EXPECT_EQ(parseProcNetTcp(header + "\n" + GetParam().line + "\n"), expected);
}

// Ports are four hex digits in ordinary order, unlike the addresses: 1F90 is 8080 and 0277 is 631.
// Most refused rows differ from a good listener in one detail, so a failure points at one check.
// NoSlotColon overwrites the "0:" at offset 3, and OverlongLine is a valid row pushed past the
// length limit by trailing spaces alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcNetTcpLine,
    ::testing::Values(
        LineCase{"ListenIpv4", tcpLine("0A01A8C0:1F90", "0A", "30001"), LinuxListeningSocket{8080, "192.168.1.10", 30001}},
        LineCase{"ListenIpv6", tcpLine("00000000000000000000000001000000:0277", "0A", "21001"),
                 LinuxListeningSocket{631, "::1", 21001}},
        LineCase{"ListenWildcard", tcpLine("00000000:0016", "0A", "20511"), LinuxListeningSocket{22, "*", 20511}},
        LineCase{"HighestPort", tcpLine("00000000:FFFF", "0A", "7"), LinuxListeningSocket{65535, "*", 7}},
        LineCase{"InodeZeroKept", tcpLine("00000000:0016", "0A", "0"), LinuxListeningSocket{22, "*", 0}},
        LineCase{"AnotherUsersSocket", withUid(tcpLine("00000000:0016", "0A", "5"), "1000"),
                 LinuxListeningSocket{22, "*", 5, 1000}},
        LineCase{"UidNotANumber", withUid(tcpLine("00000000:0016", "0A", "5"), "-1"), std::nullopt},
        LineCase{"Established", tcpLine("0A01A8C0:0016", "01", "40400"), std::nullopt},
        LineCase{"TimeWait", tcpLine("0A01A8C0:0016", "06", "0"), std::nullopt},
        LineCase{"PortZero", tcpLine("00000000:0000", "0A", "1"), std::nullopt},
        LineCase{"ShortPort", tcpLine("00000000:016", "0A", "1"), std::nullopt},
        LineCase{"LongPort", tcpLine("00000000:00016", "0A", "1"), std::nullopt},
        LineCase{"NoPort", tcpLine("00000000", "0A", "1"), std::nullopt},
        LineCase{"BadAddress", tcpLine("0000000X:0016", "0A", "1"), std::nullopt},
        LineCase{"InodeNotNumber", tcpLine("00000000:0016", "0A", "12ab"), std::nullopt},
        LineCase{"InodeSigned", tcpLine("00000000:0016", "0A", "+12"), std::nullopt},
        LineCase{"InodeBeyond64Bits", tcpLine("00000000:0016", "0A", "99999999999999999999"), std::nullopt},
        LineCase{"TooFewFields", "   0: 00000000:0016 00000000:0000 0A 00000000:00000000", std::nullopt},
        LineCase{"NoSlotColon", tcpLine("00000000:0016", "0A", "1").replace(3, 2, "0 "), std::nullopt},
        LineCase{"TabsAreNotSeparators", "   0:\t00000000:0016\t00000000:0000\t0A\t0\t0\t0\t0\t0\t5", std::nullopt},
        LineCase{"OverlongLine", tcpLine("00000000:0016", "0A", "1") + std::string(procNetMaximumLineLength, ' '),
                 std::nullopt},
        LineCase{"Empty", "", std::nullopt}),
    caseName);

TEST(ProcNetTcp, KeepsTheFilesOrderAndSkipsOnlyBadLines) {
    NEED_LITTLE_ENDIAN();
    // The order 8080, 22, 631 with inodes 3, 1, 2 is sorted by neither value, so a parser that
    // sorted would fail. The garbage and the empty line sit between good rows, and the last row
    // has no newline after it but still counts.
    std::string text = header + "\n" + tcpLine("0A01A8C0:1F90", "0A", "3") + "\n" + "garbage\n\n" +
                       tcpLine("00000000:0016", "0A", "1") + "\n" + tcpLine("0100007F:0277", "0A", "2");
    EXPECT_EQ(parseProcNetTcp(text),
              (std::vector<LinuxListeningSocket>{{8080, "192.168.1.10", 3}, {22, "*", 1}, {631, "127.0.0.1", 2}}));
}

TEST(ProcNetTcp, ReadsNoLineBeyondTheBound) {
    NEED_LITTLE_ENDIAN();
    std::string filler;
    // One line fewer than the bound, so the listener added after it is exactly the last line
    // allowed. The filler lines are no valid rows, yet they use up the bound. One more of them
    // pushes the listener out.
    for (size_t i = 0; i + 1 < procNetMaximumLines; ++i) filler += "x\n";
    std::string last = tcpLine("00000000:0016", "0A", "1") + "\n";
    EXPECT_EQ(parseProcNetTcp(filler + last).size(), 1u) << "the last line within the bound counts";
    EXPECT_TRUE(parseProcNetTcp(filler + "x\n" + last).empty());
}

// ---- owners ----

struct LinkCase {
    const char* name;
    std::string target;
    std::optional<uint64_t> expected;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class SocketInodeFromLink : public ::testing::TestWithParam<LinkCase> {};

// The whole target must have the form socket:[digits]. Text after the bracket, a sign, or a number
// too large for 64 bits makes it no socket link.
TEST_P(SocketInodeFromLink, ReadsOnlySocketLinks) { EXPECT_EQ(socketInodeFromLink(GetParam().target), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, SocketInodeFromLink,
                         ::testing::Values(LinkCase{"Socket", "socket:[20511]", 20511},
                                           LinkCase{"Pipe", "pipe:[20511]", std::nullopt},
                                           LinkCase{"AnonymousInode", "anon_inode:[eventpoll]", std::nullopt},
                                           LinkCase{"File", "/dev/null", std::nullopt},
                                           LinkCase{"EmptyInode", "socket:[]", std::nullopt},
                                           LinkCase{"Unclosed", "socket:[123", std::nullopt},
                                           LinkCase{"Letters", "socket:[12a]", std::nullopt},
                                           LinkCase{"Signed", "socket:[+12]", std::nullopt},
                                           LinkCase{"TrailingText", "socket:[12] ", std::nullopt},
                                           LinkCase{"Beyond64Bits", "socket:[99999999999999999999]", std::nullopt}),
                         caseName);

struct NameCase {
    const char* name;
    std::optional<std::string> command;
    std::optional<std::string> executable;
    std::optional<std::string> expected;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class LinuxProcessName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LinuxProcessName, EndsAsTheMacReaderDoes) {
    EXPECT_EQ(linuxProcessName(GetParam().command, GetParam().executable), GetParam().expected);
}

const std::string sixtyCharacters = "a-rather-long-daemon-name-that-goes-on-and-on-past-forty-eig";

// The kernel keeps 15 characters of a command name, so a command that begins the executable's file
// name is completed from it: python3 becomes python3.11. serve.py does not begin python3.11 and
// stays as it is. A completed name is cut to 48 characters, while a name taken from the file alone
// keeps all 60. The byte FF is not valid UTF-8 and turns into the replacement character.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxProcessName,
    ::testing::Values(
        NameCase{"CompletedFromExecutable", "python3", "/usr/bin/python3.11", "python3.11"},
        NameCase{"ShortenedCommandCompletedAndCut", sixtyCharacters.substr(0, 15), "/opt/" + sixtyCharacters,
                 sixtyCharacters.substr(0, 48)},
        NameCase{"ScriptKeepsItsCommand", "serve.py", "/usr/bin/python3.11", "serve.py"},
        NameCase{"DeletedMarkLeftOff", "cupsd", "/usr/sbin/cupsd (deleted)", "cupsd"},
        NameCase{"NoExecutableKeepsCommand", "kworker/0:1", std::nullopt, "kworker/0:1"},
        NameCase{"NoCommandTakesFileNameWhole", std::nullopt, "/opt/" + sixtyCharacters, sixtyCharacters},
        NameCase{"InvalidUtf8Repaired", std::nullopt, "/opt/d\xff", "d\xEF\xBF\xBD"},
        NameCase{"NeitherKnown", std::nullopt, std::nullopt, std::nullopt}),
    caseName);

TEST(ListenersFromSockets, NamesOwnersDeduplicatesAndSortsAsTheMacReader) {
    // Seven sockets become six rows. Inodes 1 and 2 both belong to sshd on port 22 and merge,
    // while inode 9 has no known owner and keeps a row of its own.
    std::vector<LinuxListeningSocket> sockets{
        {8080, "::", 5}, {22, "*", 1}, {8080, "192.168.1.10", 3}, {22, "*", 2}, {8080, "*", 4}, {22, "*", 9}, {443, "::1", 0}};
    // Inode 0 is mapped to init on purpose: the socket on port 443 has inode 0 and must still come
    // out without an owner, because 0 identifies no socket.
    std::unordered_map<uint64_t, LinuxSocketOwner> owners{
        {1, {812, "sshd"}}, {2, {812, "sshd"}}, {3, {1500, "python3.11"}}, {4, {1500, "python3.11"}}, {0, {1, "init"}}};
    EXPECT_EQ(listenersFromSockets(sockets, owners),
              (Listeners{{22, "*", "sshd", 812},
                         {22, "*", std::nullopt, std::nullopt},
                         {443, "::1", std::nullopt, std::nullopt},
                         {8080, "*", "python3.11", 1500},
                         {8080, "192.168.1.10", "python3.11", 1500},
                         {8080, "::", std::nullopt, std::nullopt}}));
}

// ---- reads over a fixture tree ----

fs::path fixtureRoot() { return testing::sourceDirectory() / "tests" / "fixtures" / "linux" / "net"; }

// What a read of the fixture tree must give, already in the sorted order. A change to the fixture
// files has to be matched here, and may also affect the summary and owner tests that read the same
// tree.
const Listeners fixtureListeners{
    {22, "*", "sshd", 812},
    {53, "127.0.0.53", std::nullopt, std::nullopt},
    {631, "127.0.0.1", "cupsd", 2000},
    {631, "::1", "cupsd", 2000},
    {8080, "192.168.1.10", "python3.11", 1500},
    {8080, "fe80::1", std::nullopt, std::nullopt},
    {9000, "::ffff:127.0.0.1", "python3.11", 1500},
};

TEST(ReadLinuxListeners, ReadsBothFilesAndFindsOwnersInTheTree) {
    NEED_LITTLE_ENDIAN();
    EXPECT_EQ(readLinuxListeners(fixtureRoot()), fixtureListeners);
}

TEST(ReadLinuxListeners, TheSummaryRulesHoldForTheseForms) {
    NEED_LITTLE_ENDIAN();
    // 22 and 631 are ignored ports, 127.0.0.53 and ::ffff:127.0.0.1 loopback; 8080 counts once
    // per program, the unknown owner being a program of its own.
    EXPECT_EQ(listenersOpenToNetwork(readLinuxListeners(fixtureRoot()).value()),
              (Listeners{{8080, "192.168.1.10", "python3.11", 1500}, {8080, "fe80::1", std::nullopt, std::nullopt}}));
}

TEST(ReadLinuxListeners, AbsentOnlyWhenNeitherFileCanBeRead) {
    testing::TemporaryDirectory root;
    // With neither table present the answer is absent, not an empty list. The later check expects
    // an empty list, so a caller can tell "could not read" from "nothing is listening".
    EXPECT_EQ(readLinuxListeners(root.path()), std::nullopt);
    // A kernel without IPv6 has no tcp6: what tcp says is still the whole answer.
    fs::create_directories(root / "proc" / "net");
    testing::writeFile(root / "proc" / "net" / "tcp", header + "\n");
    EXPECT_EQ(readLinuxListeners(root.path()), Listeners{});
}

TEST(ReadLinuxListeners, RefusesWhatIsNotARegularFile) {
    testing::TemporaryDirectory root;
    fs::create_directories(root / "proc" / "net");
    // A named pipe nobody writes to must not hold the reader up.
    ASSERT_EQ(::mkfifo((root / "proc" / "net" / "tcp").c_str(), 0644), 0);
    // A directory takes the place of the second table, so both are unusable and the result must be
    // absent. Opening the pipe above in the ordinary blocking way would wait for a writer and hang
    // the test.
    fs::create_directory(root / "proc" / "net" / "tcp6");
    EXPECT_EQ(readLinuxListeners(root.path()), std::nullopt);
}

TEST(ReadLinuxListeners, ABusyTablePastTheBoundStillGivesTheListenersAtItsStart) {
    NEED_LITTLE_ENDIAN();
    testing::TemporaryDirectory root;
    fs::create_directories(root / "proc" / "net");
    // The kernel lists listening sockets first; tens of thousands of connections follow. The
    // line the bound cuts through must not be read as a listener either.
    std::string table = header + "\n" + tcpLine("00000000:0016", "0A", "1") + "\n";
    std::string established = tcpLine("0100007F:9C40", "01", "2") + "\n";
    while (table.size() < procNetMaximumBytes) table += established;
    // Cut in its inode, it must not be read as a listener.
    std::string cutListener = tcpLine("00000000:1F90", "0A", "31");
    // Offset just past the 3 of inode 31. A reader that kept the cut line would see a well-formed
    // start ending in inode 3 and report port 8080.
    size_t cut = cutListener.find(" 31 ") + 2;
    // Leaves room for a newline and the first part of the listener, so the byte bound falls
    // exactly between the 3 and the 1. The table is at least as long as the bound by now, so this
    // shortens it and may cut an established row, which is no listener either.
    table.resize(procNetMaximumBytes - cut - 1);
    table += "\n" + cutListener + "\n";
    testing::writeFile(root / "proc" / "net" / "tcp", table);
    EXPECT_EQ(readLinuxListeners(root.path()), (Listeners{{22, "*", std::nullopt, std::nullopt}}));
}

TEST(FindSocketOwners, LowestProcessWinsAndOnlyWantedInodesCount) {
    // 99999 is asked for but must not appear in the answer, hence a size of two. The size is
    // asserted first because at() throws on a missing inode.
    auto owners = findSocketOwners(fixtureRoot(), {30001, 20511, 99999});
    ASSERT_EQ(owners.size(), 2u);
    EXPECT_EQ(owners.at(30001).pid, 1500);
    EXPECT_EQ(owners.at(30001).name, "python3.11");
    EXPECT_EQ(owners.at(20511).pid, 812);
    EXPECT_TRUE(findSocketOwners(fixtureRoot(), {}).empty());
}

// ---- against this machine ----

// A listening TCP socket of our own on an unused port.
class OwnListener {
public:
    // The port is left at zero in the cleared address, which makes the kernel choose a free one,
    // and getsockname then tells which. IPv4 binds to loopback and IPv6 to the any address, so the
    // tests meet both a plain address and the wildcard form.
    explicit OwnListener(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage storage{};
        socklen_t length;
        if (family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_addr = in6addr_any;
            length = sizeof(sockaddr_in6);
        }
        // The order matters: the descriptor is tested before use, and the chosen port can be read
        // only after bind. On failure the descriptor is closed and the port stays 0, which the
        // tests assert against before they rely on the socket.
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_.get(), 4) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            fd_.reset();
            return;
        }
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    // Gives up this process's descriptor but keeps the port number, so a forked child can drop its
    // inherited copy and still look for the parent's socket.
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

std::optional<std::string> findTool(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates) {
        if (::access(path, X_OK) == 0) return path;
    }
    return std::nullopt;
}

std::optional<std::set<uint16_t>> ssListeningPorts(const std::string& ss) {
    // The options ask for no header, TCP, listening sockets and numeric ports. The fourth column
    // is then the local address with its port.
    testing::CommandResult result = testing::runCommand(ss, {"-Htln"});
    if (result.exitStatus != 0) return std::nullopt;
    std::set<uint16_t> ports;
    std::istringstream lines(result.out);
    std::string state, receive, send, local;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (!(fields >> state >> receive >> send >> local)) continue;
        // Cuts at the last colon because IPv6 addresses contain colons themselves: "[::1]:631"
        // gives 631.
        std::optional<uint16_t> port = parseDecimal<uint16_t>(std::string_view(local).substr(local.rfind(':') + 1));
        if (port) ports.insert(*port);
    }
    return ports;
}

// A port open on several addresses counts once. Comparing ports alone avoids depending on how ss
// writes addresses.
std::set<uint16_t> portsOf(const Listeners& listeners) {
    std::set<uint16_t> ports;
    for (const HelperListener& listener : listeners) ports.insert(listener.port);
    return ports;
}

TEST(ReadLinuxListenersOnThisMachine, PortsEqualThoseSsLists) {
    std::optional<std::string> ss = findTool({"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"});
    if (!ss) HALVORINE_SKIP_UNLESS_CI("ss (iproute2) is not installed");
    OwnListener v4(AF_INET), v6(AF_INET6);
    ASSERT_NE(v4.port(), 0);
    ASSERT_NE(v6.port(), 0);
    // Other programs on this machine open and close sockets meanwhile: a few tries to catch
    // the two readings of one moment.
    std::set<uint16_t> ours, theirs;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ours = portsOf(readLinuxListeners("/").value_or(Listeners{}));
        std::optional<std::set<uint16_t>> listed = ssListeningPorts(*ss);
        ASSERT_TRUE(listed) << "ss failed";
        theirs = *listed;
        if (ours == theirs) break;
    }
    EXPECT_EQ(ours, theirs);
    // Two empty sets would also be equal, so the test's own two ports must be among them.
    EXPECT_TRUE(ours.contains(v4.port()) && ours.contains(v6.port()));
}

TEST(ReadLinuxListenersOnThisMachine, OurOwnSocketsCarryOurIdentifierAndExecutableName) {
    OwnListener v4(AF_INET), v6(AF_INET6);
    ASSERT_NE(v4.port(), 0);
    Listeners listeners = readLinuxListeners("/").value_or(Listeners{});
    std::string executable = fs::read_symlink("/proc/self/exe").filename().string();
    // Exactly one row is expected for each socket, so a missing owner and a duplicate both fail.
    EXPECT_EQ(std::count(listeners.begin(), listeners.end(),
                         HelperListener{v4.port(), "127.0.0.1", executable, ::getpid()}), 1);
    EXPECT_EQ(std::count(listeners.begin(), listeners.end(), HelperListener{v6.port(), "*", executable, ::getpid()}),
              1);
}

TEST(ReadLinuxListenersOnThisMachine, LeavesNoDescriptorOpen) {
    OwnListener v4(AF_INET);
    ASSERT_NE(v4.port(), 0);
    // The iterator holds a descriptor of its own while it counts. That adds the same one to both
    // counts, so the comparison still holds.
    auto open = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
    auto before = open();
    for (int i = 0; i < 5; ++i) readLinuxListeners("/");
    EXPECT_EQ(open(), before);
}

// Bits the unprivileged child reports.
constexpr uint8_t ownSocketNamed = 1;
// Separate bits, so both findings fit in the one byte the child sends back.
constexpr uint8_t rootSocketListedWithoutOwner = 2;

TEST(ReadLinuxListenersOnThisMachine, AnOrdinaryUserSeesOthersSocketsWithoutOwner) {
    if (::geteuid() != 0) HALVORINE_SKIP_UNLESS_CI("needs root to become nobody");
    OwnListener rootSocket(AF_INET);
    ASSERT_NE(rootSocket.port(), 0);
    // The child inherits a copy of root's socket across the fork. If it kept that copy it would
    // itself be an owner it may look up, and the socket would no longer stand for somebody else's.
    std::optional<std::string> answer = testing::answerAsNobody([&rootSocket] {
        rootSocket.close();  // only root's process holds it now
        // As a program started by nobody would be: its own /proc entries are its own.
        ::prctl(PR_SET_DUMPABLE, 1);
        OwnListener mine(AF_INET);
        Listeners listeners = readLinuxListeners("/").value_or(Listeners{});
        uint8_t bits = 0;
        for (const HelperListener& listener : listeners) {
            if (listener.port == mine.port() && listener.pid == ::getpid() && listener.process) bits |= ownSocketNamed;
            if (listener.port == rootSocket.port() && !listener.pid && !listener.process) {
                bits |= rootSocketListedWithoutOwner;
            }
        }
        // Sent even when no bit is set, so an answer of one zero byte means the checks failed,
        // while an absent or empty answer means the child never reported.
        return std::string(1, static_cast<char>(bits));
    });
    ASSERT_TRUE(answer && answer->size() == 1) << "the unprivileged child did not report";
    uint8_t bits = static_cast<uint8_t>((*answer)[0]);
    EXPECT_TRUE(bits & ownSocketNamed) << "its own socket with its identifier and name";
    EXPECT_TRUE(bits & rootSocketListedWithoutOwner) << "root's socket listed, without owner";
}

// ---- under the agent's own confinement ----

struct ConfinedReadingCase {
    const char* name;
    uid_t user;
    bool lookUpFromOutside;  // started before confining, as the agent and --dump do
};

void PrintTo(const ConfinedReadingCase& c, std::ostream* out) { *out << c.name; }

class ConfinedReading : public ::testing::TestWithParam<ConfinedReadingCase> {};

// Runs `work` in a child of `user` and gives what it wrote; nothing when it failed.
std::optional<std::string> answerOfChild(uid_t user, const std::function<std::string()>& work) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // Groups and group id go first, because after setuid the process no longer has the right
        // to change them.
        if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(2);
        // As a program its user started would be, not one that dropped root's rights.
        ::prctl(PR_SET_DUMPABLE, 1);
        std::string answer = work();
        ::_exit(::write(report[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 3);
    }
    ::close(report[1]);
    std::string answer;
    char buffer[512];
    // Reads to the end before waiting for the child, since a child with more to write than the
    // pipe holds would otherwise block while the parent waited for it. The end comes once the
    // write side is closed everywhere, which is why the parent closed its own copy first.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Text from a child that was killed or left with a nonzero status is dropped, even if some of
    // it arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

TEST_P(ConfinedReading, NamesAnotherProcesssListenerOnlyThroughTheLookUpProcess) {
    if (::geteuid() != 0) HALVORINE_SKIP_UNLESS_CI("needs root to act as each user");
    const ConfinedReadingCase& c = GetParam();
    testing::TemporaryDirectory scratch;
    // The confined child runs as the case's user, so the directory it hands to confineProcess has
    // to belong to that user.
    ASSERT_EQ(::chown(scratch.path().c_str(), c.user, c.user), 0);
    // Another process of the same user holds the socket, so only the confinement stands between.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        if (c.user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(c.user) != 0 || ::setuid(c.user) != 0)) ::_exit(2);
        ::prctl(PR_SET_DUMPABLE, 1);
        OwnListener listener(AF_INET);
        uint16_t port = listener.port();
        // Sent once the socket is listening, so the parent's read also serves as the signal that
        // there is something to find. The holder then sleeps with the socket open until it is
        // killed.
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(3);
        ::close(ready[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    uint16_t port = 0;
    // If the holder leaves before writing, its end closes and this gives 0 instead of waiting,
    // because the parent's own write end is already closed.
    ssize_t got = ::read(ready[0], &port, sizeof port);
    ::close(ready[0]);

    std::optional<std::string> answer;
    if (got == sizeof port && port != 0) {
        answer = answerOfChild(c.user, [&]() -> std::string {
            // The child cannot fail or skip the test itself, so each outcome travels back as text.
            // The look-up process has to be started before the confinement takes hold.
            if (c.lookUpFromOutside && !lookUpRunningProgramsFromOutside()) return "the look-up process did not start";
            if (confineProcess({scratch.path(), "/dev/null"}) != Confinement::complete) {
                return "skip: the kernel offers no complete confinement here";
            }
            for (const HelperListener& listener : readLinuxListeners("/").value_or(Listeners{})) {
                if (listener.port != port) continue;
                // An absent owner is written as "0 (none)", which is distinct from the text for a
                // socket that was not listed at all.
                return std::to_string(listener.pid.value_or(0)) + " " + listener.process.value_or("(none)");
            }
            return "the socket was not listed";
        });
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // These checks wait until the holder has been killed and reaped. A failed ASSERT returns from
    // the test at once and would otherwise leave that process sleeping.
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof port));
    ASSERT_NE(port, 0);
    ASSERT_TRUE(answer) << "the confined child failed";
    // The prefix marks a missing kernel feature rather than a wrong answer, and its six characters
    // are removed to leave the reason.
    if (answer->starts_with("skip: ")) HALVORINE_SKIP_UNLESS_CI(answer->substr(6));
    std::string executable = fs::read_symlink("/proc/self/exe").filename().string();
    // With the look-up process the holder's process id and executable name must come back. Without
    // it the socket is still listed, but its owner is unknown.
    EXPECT_EQ(*answer, c.lookUpFromOutside ? std::to_string(holder) + " " + executable : "0 (none)");
}

// The last row uses root, so it shows that the confinement itself hides the owner and not a lack
// of ordinary permissions.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfinedReading,
    ::testing::Values(ConfinedReadingCase{"RootWithLookUpProcess", 0, true},
                      ConfinedReadingCase{"NobodyWithLookUpProcess", testing::nobodyId, true},
                      ConfinedReadingCase{"RootLookingHereSeesNoOwner", 0, false}),
    caseName);

}  // namespace
}  // namespace halvorine
