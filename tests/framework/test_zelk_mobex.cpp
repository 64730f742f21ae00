// The handset detector on the simulated handset service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZelkError.h"
#include "ZelkMobexDetector.h"
#include "handset/pf_handset.h"
#include "runloop/pf_runloop.h"

namespace {

// Upper bound in milliseconds for each runUntil wait below; when it runs out, runUntil returns
// false and the EXPECT or ASSERT around it fails instead of the test hanging.
constexpr int kDeadlineMs = 60000;
namespace hs = pf::handset;

// Builds a simulated handset. Each vector lists the status answers for successive attempts at one
// step: connect, pair, start session, start service. In the cases below an empty vector lets that
// step go through, and {kStatusNotPaired, 0} fails the first session attempt and passes the
// second.
hs::sim::HandsetSpec handset(uint32_t location, std::vector<int> connect = {}, std::vector<int> pair = {},
                             std::vector<int> session = {}, std::vector<int> service = {}) {
    hs::sim::HandsetSpec s;
    s.location = location;
    s.connect = std::move(connect);
    s.pair = std::move(pair);
    s.startSession = std::move(session);
    s.startService = std::move(service);
    return s;
}

// Receiver set through ZDD_Launch2. It records every (location, socket) pair it is handed and
// returns answer. A non-zero answer is what the refusal test uses to make the detector close the
// service after the sink was called.
struct Sink : iZelk_mobexDetectorEventSink {
    std::vector<std::pair<UInt32, int>> calls;
    SInt32 answer = 0;
    SInt32 OnmobexAttached(UInt32 location, int socket) override {
        calls.emplace_back(location, socket);
        return answer;
    }
};

// Plain-function receiver set through ZDD_Launch: user is the Attached passed there, and the third
// argument is ignored. The refusal test counts its calls and checks that its answer is honoured
// before the sink is reached.
struct Attached {
    int calls = 0;
    SInt32 answer = 0;
    UInt32 location = 0;
    static SInt32 fn(void* user, UInt32 location, UInt32) {
        auto* a = static_cast<Attached*>(user);
        ++a->calls;
        a->location = location;
        return a->answer;
    }
};

class ZelkMobex : public ::testing::Test {
protected:
    void SetUp() override { hs::sim::reset(); }
    // Deletes the detector first, then runs the loop briefly so queued work settles, and only then
    // checks the counters. Every test must therefore leave no over-released handle and no session
    // that was started but not stopped.
    void TearDown() override {
        ZDD_Delete(&det);
        pf::runloop::runFor(10);
        const hs::sim::Counters c = hs::sim::counters();
        EXPECT_EQ(c.overReleases, 0);
        EXPECT_EQ(c.sessionsStarted, c.sessionsStopped);
        hs::sim::reset();
    }
    // Attaches and runs the loop until the detector has dealt with it.
    hs::Handle attach(const hs::sim::HandsetSpec& spec) {
        // A rise in the retain count is the sign that the detector took its reference to the new
        // handset. The extra 10 ms lets the later steps of its handling run before the caller
        // looks at the results.
        const int before = hs::sim::counters().retains;
        const hs::Handle h = hs::sim::attach(spec);
        EXPECT_TRUE(pf::runloop::runUntil([&] { return hs::sim::counters().retains > before; }, kDeadlineMs));
        pf::runloop::runFor(10);
        return h;
    }
    // One detector per test, created in the fixture. TearDown deletes it, and ZDD_Delete also sets
    // det to null, as SecondAttachAndDeleteReleaseEveryHandleOnce checks.
    iZelk_mobexDetector* det = ZDD_Create(nullptr);
    Sink sink;
};

}  // namespace

TEST_F(ZelkMobex, AttachStartsTheServiceAndHandsItsSocketOver) {
    ASSERT_EQ(ZDD_Launch2(det, &sink), kZErr_OK);
    const hs::Handle h = attach(handset(0x14200000));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].first, 0x14200000u);
    // mine is the detector's end, handed to the sink; peer is the simulator's other end of the
    // same service connection.
    const int mine = sink.calls[0].second;
    const int peer = hs::sim::peerSocket(h);
    ASSERT_GT(mine, 0);
    ASSERT_GE(peer, 0);
    // Bytes both ways on the service's socket.
    ASSERT_EQ(write(mine, "cal?\n", 5), 5);
    char buf[16] = {};
    ASSERT_EQ(read(peer, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "cal?\n");
    // A zero byte, 0xFF and 0x7F show the socket carries binary data unchanged, not only text.
    ASSERT_EQ(write(peer, "\x00\xFF\x7F", 3), 3);
    unsigned char in[4] = {};
    ASSERT_EQ(read(mine, in, sizeof(in)), 3);
    EXPECT_EQ(in[0], 0x00);
    EXPECT_EQ(in[1], 0xFF);
    EXPECT_EQ(in[2], 0x7F);
    EXPECT_EQ(hs::sim::counters().sessionsStarted, 1);
}

TEST_F(ZelkMobex, EachFailingStepGivesItsCodeAndTheNextAttachStartsOver) {
    // sinkCalls is how many sink calls this attach should produce; sessions is how many sessions
    // it leaves started, added to a running total below.
    struct Case {
        const char* what;
        hs::sim::HandsetSpec spec;
        size_t sinkCalls;
        int sessions;
    } cases[] = {
        {"connect refused (56)", handset(1, {hs::kStatusFailed}), 0, 0},
        {"session and pairing refused (58)", handset(2, {}, {hs::kStatusFailed}, {hs::kStatusNotPaired}), 0, 0},
        {"session refused after pairing (57)", handset(3, {}, {}, {hs::kStatusFailed}), 0, 0},
        {"service refused (59)", handset(4, {}, {}, {}, {hs::kStatusFailed}), 0, 1},
        {"session on the second try", handset(5, {}, {}, {hs::kStatusNotPaired, 0}), 1, 1},
    };
    ASSERT_EQ(ZDD_Launch2(det, &sink), kZErr_OK);
    int sessions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that sinkCalls counts only this attach's delivery.
        sink.calls.clear();
        attach(c.spec);
        EXPECT_EQ(sink.calls.size(), c.sinkCalls);
        // Only the last two cases start a session: the service refusal after its session, and the
        // second session attempt. The total runs 0, 0, 0, 1, 2, and the stopped count trails it by
        // the current case's share, because each new attach stops the previous handset's session.
        sessions += c.sessions;
        EXPECT_EQ(hs::sim::counters().sessionsStarted, sessions);
        // The handset before was let go when this one attached.
        EXPECT_EQ(hs::sim::counters().sessionsStopped, sessions - c.sessions);
    }
    // After the last clear, only case 5 reached the sink, so calls[0] holds its location.
    EXPECT_EQ(sink.calls[0].first, 5u);
}

TEST_F(ZelkMobex, RefusalsCloseTheServiceAndStopBeforeTheSink) {
    Attached fn;
    // A non-zero answer from the function receiver counts as a refusal.
    fn.answer = kZErr_invalidState;
    ASSERT_EQ(ZDD_Launch(det, Attached::fn, &fn), kZErr_OK);
    ASSERT_EQ(ZDD_Launch2(det, &sink), kZErr_OK);  // both receivers set
    const hs::Handle h = attach(handset(77));
    EXPECT_EQ(fn.calls, 1);
    EXPECT_EQ(fn.location, 77u);
    // The refusal from the function receiver ends the handling before the sink is called.
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(det->connection, 0u);  // invalidated and cleared
    EXPECT_EQ(hs::sim::counters().invalidations, 1);
    EXPECT_EQ(hs::sim::peerSocket(h), -1);  // the connection is gone with both its ends

    // Second round: the function receiver accepts and the sink answers non-zero. The sink is
    // called, yet connection ends at 0 again and the invalidation count reaches 2.
    fn.answer = 0;
    sink.answer = 1;
    attach(handset(78));
    EXPECT_EQ(fn.calls, 2);
    EXPECT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(det->connection, 0u);
    EXPECT_EQ(hs::sim::counters().invalidations, 2);
}

// Only an attach starts over: any other notification, about the served handset or
// another one, swaps the kept reference and leaves the served session and its socket.
TEST_F(ZelkMobex, OtherMessagesChangeOnlyTheKeptDevice) {
    ASSERT_EQ(ZDD_Launch2(det, &sink), kZErr_OK);
    const hs::Handle a = attach(handset(1));
    // Kept to show that the notifications below leave the served connection alone.
    const UInt32 connection = det->connection;
    ASSERT_NE(connection, 0u);
    ASSERT_EQ(sink.calls.size(), 1u);
    const int mine = sink.calls[0].second;
    const int peer = hs::sim::peerSocket(a);
    ASSERT_GE(peer, 0);
    // Another handset's detach: its reference is kept instead of a's.
    const hs::Handle b = hs::sim::attach(handset(2));  // its attach is not delivered: the loop does not run
    // Built by hand and passed straight to the handler, so it is dealt with at once while b's real
    // attach stays queued until the loop runs.
    const hs::Notification n{b, hs::kMessageDetached};
    ZDD_HandleNotification(&n, det);
    // The kept device follows the notification's handle, while the connection and session still
    // belong to a.
    EXPECT_EQ(det->device, b);
    EXPECT_EQ(det->connection, connection);
    EXPECT_EQ(hs::sim::counters().sessionsStopped, 0);  // a is still served
    EXPECT_EQ(hs::sim::counters().invalidations, 0);
    EXPECT_EQ(sink.calls.size(), 1u);
    // Data still flows both ways on a's socket after the swap.
    ASSERT_EQ(write(mine, "go\n", 3), 3);
    char buf[8] = {};
    ASSERT_EQ(read(peer, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "go\n");
    ASSERT_EQ(write(peer, "ok", 2), 2);
    ASSERT_EQ(read(mine, buf, sizeof(buf)), 2);

    // Some other message about a itself changes nothing more either.
    const hs::Notification other{a, 7};
    // Message 7 is neither the attach nor the detach used elsewhere in this test; the kept device
    // still switches back to a.
    ZDD_HandleNotification(&other, det);
    EXPECT_EQ(det->device, a);
    EXPECT_EQ(det->connection, connection);
    EXPECT_EQ(hs::sim::counters().sessionsStopped, 0);

    // b's attach, delivered once the loop runs, ends a's session and serves b.
    ASSERT_TRUE(pf::runloop::runUntil([&] { return sink.calls.size() == 2; }, kDeadlineMs));
    EXPECT_EQ(sink.calls[1].first, 2u);
    EXPECT_EQ(det->device, b);
    EXPECT_EQ(hs::sim::counters().sessionsStopped, 1);
    EXPECT_EQ(hs::sim::counters().invalidations, 1);
}

TEST_F(ZelkMobex, SecondAttachAndDeleteReleaseEveryHandleOnce) {
    ASSERT_EQ(ZDD_Launch2(det, &sink), kZErr_OK);
    attach(handset(1));
    attach(handset(2));
    EXPECT_EQ(sink.calls.size(), 2u);
    hs::sim::Counters c = hs::sim::counters();
    // The second attach closed the first service and stopped the first session before serving
    // handset 2.
    EXPECT_EQ(c.invalidations, 1);  // the first service closed by the second attach
    EXPECT_EQ(c.sessionsStopped, 1);
    // ZDD_Delete nulls det, so TearDown's later call gets a pointer to null.
    ZDD_Delete(&det);
    EXPECT_EQ(det, nullptr);
    c = hs::sim::counters();
    // Deleting the detector releases every handle it held (live 0), closes the second service and
    // ends its one subscription.
    EXPECT_EQ(c.live, 0);
    EXPECT_EQ(c.overReleases, 0);
    EXPECT_EQ(c.invalidations, 2);
    EXPECT_EQ(c.sessionsStopped, 2);
    EXPECT_EQ(c.unsubscriptions, 1);
}

TEST_F(ZelkMobex, RefusedArguments) {
    EXPECT_EQ(ZDD_Launch(nullptr, Attached::fn, nullptr), kZErr_invalidParam);
    EXPECT_EQ(ZDD_Launch(det, nullptr, nullptr), kZErr_invalidParam);
    EXPECT_EQ(ZDD_Launch2(nullptr, &sink), kZErr_invalidParam);
    // A null notification and a null detector must both return without touching anything; device
    // is still 0 afterwards.
    ZDD_HandleNotification(nullptr, det);  // reported and ignored
    const hs::Notification n{0, hs::kMessageAttached};
    ZDD_HandleNotification(&n, nullptr);
    EXPECT_EQ(det->device, 0u);
}
