// The admission policy every outlet applies at accept: the share of one address, of an
// IPv6 /64, the total, the reserve for newcomers, and places given back.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "net/admission.h"

namespace {

using net::Admission;

// Connections opened one after another from the addresses listed (each repeated
// `count` times), and how many of each came in.
struct Wave {
    std::string address;
    int count;
    int admitted;  // expected
};

struct Case {
    const char* name;
    net::AdmissionLimits limits;
    std::vector<Wave> waves;
};

class AdmissionCases : public ::testing::TestWithParam<Case> {};

TEST_P(AdmissionCases, EachAddressGetsWhatItsShareAndTheReserveLeave)
{
    const Case& c = GetParam();
    Admission admission(c.limits);
    std::vector<Admission::Ticket> held;
    for (const Wave& w : c.waves) {
        int admitted = 0;
        for (int i = 0; i < w.count; ++i) {
            std::string why;
            Admission::Ticket ticket = admission.Admit(net::KeysOf(w.address), &why);
            if (ticket) {
                ++admitted;
                held.push_back(std::move(ticket));
            } else {
                EXPECT_FALSE(why.empty());
            }
        }
        EXPECT_EQ(admitted, w.admitted) << c.name << ": " << w.address;
    }
    held.clear();
    EXPECT_EQ(admission.inUse(), 0u) << c.name << ": places not given back";
}

// Figures worked out by hand from the rules: a share is half the total unless given,
// a /64 four shares, the reserve an eighth of the total, and no share reaches into it.
INSTANTIATE_TEST_SUITE_P(
    Rules, AdmissionCases,
    ::testing::Values(
        // 132 places (serve's HTTP default): 66 an address, 16 kept for newcomers.
        Case{"one address floods", {132, 0}, {{"127.0.0.2", 3000, 66}, {"127.0.0.1", 1, 1}}},
        Case{"an address given more than the total keeps the reserve free", {32, 2000},
             {{"10.0.0.1", 40, 28}, {"10.0.0.2", 5, 1}, {"10.0.0.3", 1, 1}}},
        // Two addresses fill all but the reserve; only an address that holds nothing
        // may take a reserved place, one each.
        Case{"the reserve goes to newcomers only", {16, 7},
             {{"10.0.0.1", 7, 7}, {"10.0.0.2", 7, 7}, {"10.0.0.1", 1, 0}, {"10.0.0.3", 3, 1}, {"10.0.0.4", 1, 1},
              {"10.0.0.5", 1, 0}}},
        // A /64's hosts: each its share, all of them together four shares at most.
        Case{"an IPv6 /64 holds four shares",
             {200, 10},
             {{"2001:db8:1:2::1", 20, 10}, {"2001:db8:1:2::2", 20, 10}, {"2001:db8:1:2::3", 20, 10},
              {"2001:db8:1:2::4", 20, 10}, {"2001:db8:1:2::5", 20, 0}, {"2001:db8:1:3::1", 20, 10}}},
        Case{"a /64's bound is capped below the total", {20, 8},
             {{"2001:db8::1", 9, 8}, {"2001:db8::2", 9, 8}, {"2001:db8::3", 9, 2}, {"192.0.2.1", 3, 1}}},
        // IPv4 has no larger network: every address its own share.
        Case{"IPv4 neighbours are apart", {100, 5}, {{"192.0.2.1", 9, 5}, {"192.0.2.2", 9, 5}}},
        // The same host written as IPv4-mapped IPv6 is the same host.
        Case{"a mapped address is its IPv4 host", {100, 5}, {{"192.0.2.1", 3, 3}, {"::ffff:192.0.2.1", 3, 2}}},
        Case{"link-local hosts on two links are two hosts", {100, 2},
             {{"fe80::1%1", 3, 2}, {"fe80::1%2", 3, 2}}},
        Case{"a total of one", {1, 0}, {{"10.0.0.1", 2, 1}, {"10.0.0.2", 1, 0}}},
        Case{"every address within its share until the total", {10, 3},
             {{"10.0.0.1", 3, 3}, {"10.0.0.2", 3, 3}, {"10.0.0.3", 3, 3}, {"10.0.0.4", 3, 1}, {"10.0.0.5", 1, 0}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// A place comes back exactly once: when its ticket goes, when it is released (then not
// again when it goes), and a ticket moved on gives back nothing of its own.
TEST(AdmissionTickets, APlaceIsGivenBackOnceWhateverTheTicketGoesThrough)
{
    Admission admission({4, 2});
    const net::PeerKeys a = net::KeysOf("10.0.0.1");
    {
        Admission::Ticket first = admission.Admit(a);
        Admission::Ticket second = admission.Admit(a);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_FALSE(admission.Admit(a)) << "over the share";
        EXPECT_EQ(admission.heldByHost("10.0.0.1"), 2u);

        Admission::Ticket moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(admission.inUse(), 2u) << "a move is no new place";
        first = Admission::Ticket();  // assigning to the moved-from one gives nothing back
        EXPECT_EQ(admission.inUse(), 2u);

        second.Release();
        second.Release();
        EXPECT_EQ(admission.inUse(), 1u);
        moved = admission.Admit(a);  // the old place back, a new one taken
        EXPECT_TRUE(moved);
        EXPECT_EQ(admission.inUse(), 1u);
    }
    EXPECT_EQ(admission.inUse(), 0u);
    EXPECT_EQ(admission.heldByHost("10.0.0.1"), 0u);
    EXPECT_EQ(admission.heldByNetwork("10.0.0.1"), 0u);

    // A ticket that outlives the policy that issued it gives its place back harmlessly.
    Admission::Ticket late;
    {
        Admission gone({4, 2});
        late = gone.Admit(a);
        ASSERT_TRUE(late);
    }
    late.Release();
}

}  // namespace
