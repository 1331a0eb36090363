// The one reader of the kernel's TCP tables, on lines in the kernel's own format: which lines
// make a socket and which are left out, which row answers for a pair of ends, and the tables
// read from a root folder as the Linux backend and the Windows backend under Wine read them.
#include "platform/tcp_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/file.h"
#include "support/temp_dir.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"
#endif

namespace launcher::platform {
namespace {

using testing::TempDir;

// 127.0.0.1 as its four bytes lie in memory, the form the tables write.
std::uint32_t loopbackWord() {
    // The four bytes are copied as they lie, not shifted together, so the word follows the
    // machine's byte order. On a little-endian machine it is 0x0100007F, the number the tables
    // below print as 0100007F.
    const unsigned char bytes[4] = {127, 0, 0, 1};
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// An address is kept in its memory form but a port is an ordinary number: 0x3592 is 3*4096 + 5*256
// + 9*16 + 2 = 13714. Mixing the two orders would make lookups miss.
const TcpEnd kListener{loopbackWord(), 0x3592};  // 127.0.0.1:13714
const TcpEnd kClient{loopbackWord(), 0xC350};    // 127.0.0.1:50000

// A listener on 127.0.0.1:13714, the two ends of one connection to it (the client's of another
// user), and a socket in TIME_WAIT that no process holds.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:3592 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 31337 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:3592 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 31338 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:C350 0100007F:3592 01 00000000:00000000 00:00000000 00000000 65534        0 31339 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:C351 0100007F:3592 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n";

// A listener on ::, a dual-stack connection with IPv4-mapped ends, and one over ::1.
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:3593 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 41000 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:C360 0000000000000000FFFF00000100007F:3593 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 41001 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 00000000000000000000000001000000:C370 00000000000000000000000001000000:3594 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 41002 1 0000000000000000 20 4 30 10 -1\n";

// One line and what ParseTcpRow must make of it. An empty row means the line is left out, whether
// it is malformed or merely an IPv6 socket; the parser does not tell the two apart.
struct RowCase {
    const char* name;
    std::string line;
    std::optional<TcpRow> row;
};

// Local comes before remote, as in the tables. Both have the same type, so swapped arguments would
// still compile.
TcpRow row(TcpEnd local, TcpEnd remote, unsigned state, std::uint32_t uid, std::uint64_t inode) {
    return TcpRow{local, remote, state, uid, inode};
}

// Everything after the state: queues, timer, retransmits, uid 1000, timeout 0, inode 555. It
// begins with a space because it is appended straight to the two state digits.
const std::string kTail = " 00000000:00000000 00:00000000 00000000  1000        0 555 1 0000000000000000 20 4 30 10 -1";

// From "slot without its colon" on, each line is the established connection with one field
// spoiled, so a line that is wrongly accepted points at one missing check. A new rule for the
// parser should get its own line in the same way.
TEST(TcpTableTest, EachLineIsASocketOrLeftOut) {
    const TcpEnd mapped{loopbackWord(), 0xC360};
    // The state is read as hexadecimal, 0A giving 10, while uid and inode are decimal. The large
    // values fix the widths: 4294967294 needs all 32 bits of the uid and 18446744073709551615 all
    // 64 of the inode. That same line stops soon after the inode and still counts, so the later
    // columns are not required.
    const RowCase cases[] = {
        {"heading of tcp", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         std::nullopt},
        {"listening", "   0: 0100007F:3592 00000000:0000 0A" + kTail, row(kListener, TcpEnd{0, 0}, 0x0A, 1000, 555)},
        {"established", "   1: 0100007F:C350 0100007F:3592 01" + kTail, row(kClient, kListener, 0x01, 1000, 555)},
        {"time-wait without a holder",
         "   3: 0100007F:C351 0100007F:3592 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000",
         row(TcpEnd{loopbackWord(), 0xC351}, kListener, 0x06, 0, 0)},
        {"four-digit slot and a large uid", "1234: 0100007F:C350 0100007F:3592 01 00000000:00000000 00:00000000 00000000 "
         "4294967294 0 18446744073709551615 1",
         row(kClient, kListener, 0x01, 4294967294u, 18446744073709551615ull)},
        {"ipv4-mapped", "   1: 0000000000000000FFFF00000100007F:C360 0000000000000000FFFF00000100007F:3593 01" + kTail,
         row(mapped, TcpEnd{loopbackWord(), 0x3593}, 0x01, 1000, 555)},
        {"ipv4-mapped in lower case", "   1: 0000000000000000ffff00000100007f:C360 0000000000000000ffff00000100007f:3593 01" +
         kTail, row(mapped, TcpEnd{loopbackWord(), 0x3593}, 0x01, 1000, 555)},
        {"ipv6 loopback", "   2: 00000000000000000000000001000000:C370 00000000000000000000000001000000:3594 01" + kTail,
         std::nullopt},
        {"ipv6 any, listening", "   0: 00000000000000000000000000000000:3593 00000000000000000000000000000000:0000 0A" +
         kTail, std::nullopt},
        {"mapped prefix one digit off", "   1: 0000000000000000FFFE00000100007F:C360 0000000000000000FFFF00000100007F:3593 01" +
         kTail, std::nullopt},
        {"empty", "", std::nullopt},
        {"cut after the state", "   1: 0100007F:C350 0100007F:3592 01", std::nullopt},
        {"cut before the inode", "   1: 0100007F:C350 0100007F:3592 01 00000000:00000000 00:00000000 00000000  1000 0",
         std::nullopt},
        {"slot without its colon", "   1 0100007F:C350 0100007F:3592 01" + kTail, std::nullopt},
        {"address not hexadecimal", "   1: 0100G07F:C350 0100007F:3592 01" + kTail, std::nullopt},
        {"address too short", "   1: 100007F:C350 0100007F:3592 01" + kTail, std::nullopt},
        {"end without a port", "   1: 0100007F: 0100007F:3592 01" + kTail, std::nullopt},
        {"end without a colon", "   1: 0100007FC350 0100007F:3592 01" + kTail, std::nullopt},
        {"port beyond 16 bits", "   1: 0100007F:1C350 0100007F:3592 01" + kTail, std::nullopt},
        {"state not hexadecimal", "   1: 0100007F:C350 0100007F:3592 0Z" + kTail, std::nullopt},
        {"uid not a number", "   1: 0100007F:C350 0100007F:3592 01 00000000:00000000 00:00000000 00000000 ab 0 555 1",
         std::nullopt},
        {"signed uid", "   1: 0100007F:C350 0100007F:3592 01 00000000:00000000 00:00000000 00000000 -1 0 555 1",
         std::nullopt},
    };
    // The trace names the case in a failure. An ASSERT leaves the whole test, so the cases after a
    // failed one are not run.
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ParseTcpRow(c.line);
        ASSERT_EQ(got.has_value(), c.row.has_value());
        // The check above made both sides agree, so from here both got and c.row hold a value and
        // may be dereferenced.
        if (!got) continue;
        EXPECT_EQ(got->local, c.row->local);
        EXPECT_EQ(got->remote, c.row->remote);
        EXPECT_EQ(got->state, c.row->state);
        EXPECT_EQ(got->uid, c.row->uid);
        EXPECT_EQ(got->inode, c.row->inode);
    }
}

// A lookup by two ends in one table's text. The inode is enough to name the row found, since no
// two rows of a table here share one.
struct FindCase {
    const char* name;
    const char* table;
    TcpEnd local;
    TcpEnd remote;
    // Zero and empty differ: 0 is a row that was found but has no holder, empty means that no row
    // matched.
    std::optional<std::uint64_t> inode;  // of the row found
};

// A row answers only when its local and its remote end both match, in that order. For 13714 to
// 50000 in kTcp, row 0 has the right local end but the remote 0:0, so the search goes on to row 1,
// inode 31338.
TEST(TcpTableTest, TheRowWithBothEndsAnswers) {
    // The same ends as rows of kTcp6 write them, ports 50016 and 13715, but given in plain IPv4
    // form. The lookup must find them without being told that they are mapped.
    const TcpEnd mappedClient{loopbackWord(), 0xC360};
    const TcpEnd mappedListener{loopbackWord(), 0x3593};
    // The TIME_WAIT socket has just one row, from 50001 to 13714. Asking for 13714 to 50001 must
    // find nothing, which shows that the ends are not tried the other way round. The last case
    // shows that a final line counts without its line feed.
    const FindCase cases[] = {
        // The listener shares its local end with the accepted socket; the remote end tells them
        // apart, and each side of the connection is found by its own ends.
        {"the client's side", kTcp, kClient, kListener, 31339},
        {"the listener's side", kTcp, kListener, kClient, 31338},
        {"a socket without a holder", kTcp, TcpEnd{loopbackWord(), 0xC351}, kListener, 0},
        {"the ends of nothing", kTcp, TcpEnd{loopbackWord(), 0xC352}, kListener, std::nullopt},
        {"the ends the wrong way round for a half", kTcp, kListener, TcpEnd{loopbackWord(), 0xC351}, std::nullopt},
        {"a mapped connection", kTcp6, mappedClient, mappedListener, 41001},
        {"an ipv4 end in the ipv6 table only in its mapped form", kTcp6, kClient, kListener, std::nullopt},
        {"an empty table", "", kClient, kListener, std::nullopt},
        {"a table without its last line feed", "   1: 0100007F:C350 0100007F:3592 01 00000000:00000000 "
         "00:00000000 00000000  1000        0 777 1", kClient, kListener, 777},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = FindTcpRow(c.table, c.local, c.remote);
        ASSERT_EQ(found.has_value(), c.inode.has_value());
        if (found) {
            EXPECT_EQ(found->inode, *c.inode);
        }
    }
    // The uid is checked as well as the inode because the two sides differ in it: taking the
    // listener's row by mistake would give 1000 here.
    const auto client = FindTcpRow(kTcp, kClient, kListener);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->uid, 65534u);
}

// Gives each test a root folder with an empty proc/net, in which a test writes just the tables it
// wants to exist. A table that is not written is missing, and two of the tests depend on that.
class TcpTablesTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a root
    // without its folder.
    void SetUp() override { ASSERT_TRUE(MakeDirs(m_root.Sub("proc/net"), 0755).has_value()); }
    // A failed ASSERT returns from this helper alone: the test is marked as failed, but its body
    // goes on.
    void Write(const char* name, const char* text) {
        ASSERT_TRUE(WriteFile(m_root.Sub(std::string("proc/net/") + name), text, 0644).has_value());
    }
    TempDir m_root;
};

// The three lookups have their ends in tcp alone, in tcp6 alone and in neither, so the second one
// passes only if the search goes on after tcp had no match.
TEST_F(TcpTablesTest, TheIpv4TableIsAskedFirstAndTheIpv6OneAfter) {
    Write("tcp", kTcp);
    Write("tcp6", kTcp6);
    // The result has two layers: the outer one fails when a table cannot be read, the inner one is
    // empty when the tables were read and no row matched. Both must be checked before the row is
    // used.
    auto ipv4 = FindTcpSocket(m_root.Path(), kClient, kListener);
    ASSERT_TRUE(ipv4.has_value()) << ipv4.error().Message();
    ASSERT_TRUE(ipv4->has_value());
    EXPECT_EQ((*ipv4)->uid, 65534u);

    auto mapped = FindTcpSocket(m_root.Path(), TcpEnd{loopbackWord(), 0xC360}, TcpEnd{loopbackWord(), 0x3593});
    ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
    ASSERT_TRUE(mapped->has_value());
    EXPECT_EQ((*mapped)->uid, 1001u);

    // Port 1 stands in neither table. That is an answer, not an error, so the outer result still
    // holds a value.
    auto missing = FindTcpSocket(m_root.Path(), TcpEnd{loopbackWord(), 1}, kListener);
    ASSERT_TRUE(missing.has_value()) << missing.error().Message();
    EXPECT_FALSE(missing->has_value());
}

// A missing tcp6 counts as a table without rows. The second lookup is the telling one: it finds
// nothing in tcp, and must still report "no such socket" and not a failed open.
TEST_F(TcpTablesTest, AKernelWithoutIpv6HasNoIpv6Table) {
    Write("tcp", kTcp);
    auto found = FindTcpSocket(m_root.Path(), kListener, kClient);
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->inode, 31338u);
    auto missing = FindTcpSocket(m_root.Path(), TcpEnd{loopbackWord(), 1}, kListener);
    ASSERT_TRUE(missing.has_value()) << missing.error().Message();
    EXPECT_FALSE(missing->has_value());
}

// Unlike tcp6, the tcp table must be there. Its absence is reported even though tcp6 could be
// read, so a caller cannot take an unreadable table for a socket that does not exist.
TEST_F(TcpTablesTest, AMissingIpv4TableIsAFailure) {
    Write("tcp6", kTcp6);
    auto found = FindTcpSocket(m_root.Path(), kClient, kListener);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(IsNotExist(found.error()));
    // The text names the full path under the given root, so the message tells which table was
    // missing.
    EXPECT_EQ(found.error().Message(), "open " + m_root.Sub("proc/net/tcp") + ": no such file or directory");
}

#if defined(__linux__)
// The running kernel's own tables: both sides of a real loopback connection are found with the
// user this process runs as (run as an ordinary user too, where that user is not root).
TEST(TcpTableLiveTest, BothSidesOfARealConnectionBelongToThisUser) {
    // All three objects live until the end of the test. Closing one side earlier would change the
    // state and the inode that the rows are checked for.
    auto listener = Listener::Listen(0);
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    auto client = Connection::Dial((*listener)->Port(), std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();

    // Reads either end of a socket in the form the lookup wants. The address is taken over as it
    // lies in memory, as loopbackWord does, and just the port is turned into host order.
    auto endOf = [](int fd, bool peer) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The lambda returns a value, so a fatal ASSERT would not compile in it. If the call
        // fails, the zeroed address gives 0:0, which the checks below refuse.
        EXPECT_EQ(rc, 0);
        return TcpEnd{addr.sin_addr.s_addr, ntohs(addr.sin_port)};
    };
    // Both ends are read from the client's socket, its own name and its peer's. The accepted
    // socket has the same two, swapped, which is what the loop below looks up.
    const TcpEnd clientEnd = endOf((*client)->Fd(), false);
    const TcpEnd serverEnd = endOf((*client)->Fd(), true);
    EXPECT_EQ(serverEnd.port, (*listener)->Port());
    EXPECT_EQ(clientEnd.address, loopbackWord());
    for (const auto& [local, remote] : {std::pair{clientEnd, serverEnd}, std::pair{serverEnd, clientEnd}}) {
        auto found = FindTcpSocket("", local, remote);
        ASSERT_TRUE(found.has_value()) << found.error().Message();
        ASSERT_TRUE(found->has_value());
        // One process made both sockets, so both rows carry its effective user.
        EXPECT_EQ((*found)->uid, ::geteuid());
        // The connection has been accepted and neither side has closed, so both rows are
        // established (01), and an open descriptor holds each socket, so its inode is not 0.
        EXPECT_EQ((*found)->state, 0x01u);
        EXPECT_NE((*found)->inode, 0u);
    }
}
#endif

}  // namespace
}  // namespace launcher::platform
