// Decides, for one USB-bound object, whether its unplug path or its owner's
// delete tears it down, so the two never both do. Held through a shared_ptr by
// the object and by its pending removal closure, so it outlives the object.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "nk_typedef.h"

class NK_unplugGate {
public:
    // Unplug path, on the run-loop thread. false: the owner is already deleting it.
    bool beginUnplug() {
        std::lock_guard<std::mutex> lock(m_);
        if (st_ != kAlive) return false;
        st_ = kTearing;
        unplugger_ = std::this_thread::get_id();
        return true;
    }
    // The object has released what it held and its owners' data is copied; from
    // here on the unplug path touches the object only to delete it.
    void tornDown() {
        std::lock_guard<std::mutex> lock(m_);
        st_ = kTornDown;
        cv_.notify_all();
    }
    // After the owners were told: true when the unplug path deletes the object
    // itself, false when an owner's delete has taken it over.
    bool mayDelete() {
        std::lock_guard<std::mutex> lock(m_);
        if (ownerDeleting_) return false;
        unplugDeletes_ = true;
        return true;
    }
    // An owner that has taken the object from its own tables but not yet entered its
    // destructor: true when the owner deletes it (the unplug path then leaves it alone),
    // false when the unplug path has already decided to delete it. Without this one
    // decision both could delete it.
    bool claimForOwner() {
        std::lock_guard<std::mutex> lock(m_);
        if (unplugDeletes_) return false;
        ownerDeleting_ = true;
        return true;
    }
    void finished() {
        std::lock_guard<std::mutex> lock(m_);
        st_ = kFinished;
        cv_.notify_all();
    }
    // First thing of the destructor: true when the destructor must tear down; false
    // when the unplug path did (an owner's delete racing it waits for that first).
    bool enterDestructor() {
        std::unique_lock<std::mutex> lock(m_);
        if (st_ == kAlive) {
            st_ = kOwnerDeleted;
            return true;
        }
        if (unplugger_ == std::this_thread::get_id()) return false;
        ownerDeleting_ = true;
        cv_.wait(lock, [&] { return st_ == kTornDown || st_ == kFinished; });
        return false;
    }
    // Until no unplug path runs for the object any more.
    void waitFinished() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return st_ == kAlive || st_ == kFinished || st_ == kOwnerDeleted; });
    }
    bool unplugging() {
        std::lock_guard<std::mutex> lock(m_);
        return st_ == kTearing || st_ == kTornDown;
    }

protected:
    enum State { kAlive, kTearing, kTornDown, kFinished, kOwnerDeleted };
    std::mutex m_;
    std::condition_variable cv_;
    State st_ = kAlive;
    bool ownerDeleting_ = false;
    bool unplugDeletes_ = false;
    std::thread::id unplugger_;
};

class INK_usbDevCallback;

// The gate of a device object (CNK_usbDev), which also holds who hears its unplug.
// An owner keeps it from the moment it takes the device over, so that it can hand
// the device on, or let go of it, without reading a device its unplug may have
// freed, and without the unplug calling into an owner whose destructor has begun.
class NK_usbDevGate : public NK_unplugGate {
public:
    // Null forgets the listener; a second one is refused (false) while one is set.
    bool setListener(u32 id, INK_usbDevCallback* listener) {
        std::lock_guard<std::mutex> lock(m_);
        if (listener && listener_) return false;
        id_ = id;
        listener_ = listener;
        return true;
    }
    // The listener from here on, in place of any other, as long as no unplug has
    // begun: false, nothing changed, once one has (the old listener hears it).
    bool handOverWhileAttached(u32 id, INK_usbDevCallback* listener) {
        std::lock_guard<std::mutex> lock(m_);
        if (st_ != kAlive) return false;
        id_ = id;
        listener_ = listener;
        return true;
    }
    // An owner letting go: once this returns the unplug path never calls `listener`,
    // and a call of it under way on another thread has returned. (A call under way
    // on this thread is the caller's own: it is not waited for.)
    void releaseListener(INK_usbDevCallback* listener) {
        if (!listener) return;
        std::unique_lock<std::mutex> lock(m_);
        if (listener_ == listener) listener_ = nullptr;
        cv_.wait(lock, [&] { return calling_ != listener || caller_ == std::this_thread::get_id(); });
    }
    // Unplug path: the listener to tell (null: none) and its id, held as being
    // called until leaveListener.
    INK_usbDevCallback* enterListener(u32* id) {
        std::lock_guard<std::mutex> lock(m_);
        *id = id_;
        calling_ = listener_;
        caller_ = std::this_thread::get_id();
        return listener_;
    }
    void leaveListener() {
        std::lock_guard<std::mutex> lock(m_);
        calling_ = nullptr;
        caller_ = std::thread::id();
        cv_.notify_all();
    }

private:
    u32 id_ = 0;
    INK_usbDevCallback* listener_ = nullptr;
    INK_usbDevCallback* calling_ = nullptr;
    std::thread::id caller_;
};
