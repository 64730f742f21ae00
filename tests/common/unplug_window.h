// Lets a device's whole unplug run inside an owner's delete, in the window between
// taking the device from its link and settling with the unplug, where a delete that
// still read the device would read freed memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "net_test_util.h"
#include "nk_usb.h"
#include "runloop/pf_runloop.h"

namespace nktest {

// While alive, an owner's delete of a device object (on any thread) calls `unplug` in
// that window and waits there until the unplug has run through on the loop of the
// thread that made this object: that thread must run its loop until the delete is over.
class UnplugInDeleteWindow {
public:
    explicit UnplugInDeleteWindow(std::function<void()> unplug) {
        state().unplug = std::move(unplug);
        state().loop = pf::runloop::current();
        state().ran = 0;
        nkUnplug_setOwnerDeleteHook(&hook);
    }
    ~UnplugInDeleteWindow() {
        nkUnplug_setOwnerDeleteHook(nullptr);
        state().unplug = nullptr;
        state().loop.reset();
    }
    UnplugInDeleteWindow(const UnplugInDeleteWindow&) = delete;
    UnplugInDeleteWindow& operator=(const UnplugInDeleteWindow&) = delete;
    // How many deletes met an unplug in their window.
    int ranThrough() const { return state().ran; }

private:
    struct State {
        std::function<void()> unplug;
        pf::runloop::LoopRef loop;
        std::atomic<int> ran{0};
    };
    static State& state() {
        static State s;
        return s;
    }
    static void hook() {
        std::atomic<bool> passed{false};
        state().unplug();
        // The loop runs its closures in order: past this marker, the unplug is over.
        pf::runloop::post(state().loop, [&passed] { passed = true; });
        ASSERT_TRUE(nettest::waitFor([&] { return passed.load(); }));
        ++state().ran;
    }
};

}  // namespace nktest
