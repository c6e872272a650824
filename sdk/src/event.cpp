// Events: handler lists that tolerate removal during dispatch and across threads.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal.h"

namespace HostSDK {

// Unpacks raw event data for handlers and runs the handler lists behind FBPropertyEvent. Fire
// copies the list under the mutex and calls the handlers without it, so a handler may itself add,
// remove or fire. Each handler records the threads inside it. Removal marks it, takes it off the
// list and waits until no other thread is running it.
FBEventSceneChange::FBEventSceneChange(HKEvent event)
    : FBEvent(event),
      Type(event ? static_cast<FBSceneChangeType>(event->mType) : kFBSceneChangeNone),
      Component(event ? event->mComponent : nullptr),
      ChildComponent(event ? event->mChildComponent : nullptr) {}

FBEventSpread::FBEventSpread(HKEvent event)
    : FBEvent(event), Row(event ? event->mRow : 0), Column(event ? event->mColumn : 0) {}

namespace {

// Holds either an owner with a method or a function; Fire tests function to tell them apart.
// Shared pointers keep it alive in a running Fire after its removal.
struct Handler {
    ICallback* owner = nullptr;
    FBCallback method = nullptr;
    std::function<void(HISender, HKEvent)> function;
    int id = 0;
    bool removed = false;
    std::vector<std::thread::id> running;  // threads inside the handler now
};

}  // namespace

struct FBPropertyEvent::Impl {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::shared_ptr<Handler>> handlers;
    int nextId = 1;

    // Waits until h runs on no thread but the caller's. REQUIRES: lock held.
    void WaitIdle(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Handler>& h) {
        std::thread::id self = std::this_thread::get_id();
        // Waiting releases the mutex, which Fire needs to sign off. The caller's own thread does
        // not count, or a handler that removes itself would wait forever.
        idle.wait(lock, [&] {
            for (auto t : h->running) {
                if (t != self) {
                    return false;
                }
            }
            return true;
        });
    }

    void RemoveIf(const std::function<bool(const Handler&)>& match) {
        std::unique_lock<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<Handler>> gone;
        for (auto it = handlers.begin(); it != handlers.end();) {
            if (match(**it)) {
                (*it)->removed = true;
                gone.push_back(*it);
                it = handlers.erase(it);
            } else {
                ++it;
            }
        }
        // Waits only after the list is complete, since other threads may change the list while the
        // mutex is released.
        for (auto& h : gone) {
            WaitIdle(lock, h);
        }
    }
};

FBPropertyEvent::FBPropertyEvent() : mImpl(new Impl) {}
FBPropertyEvent::~FBPropertyEvent() {
    delete mImpl;
}

void FBPropertyEvent::Add(ICallback* owner, FBCallback handler) {
    if (owner == nullptr || handler == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    // The same owner and method are registered only once, so one Remove is enough.
    for (auto& h : mImpl->handlers) {
        if (h->owner == owner && h->method == handler) {
            return;
        }
    }
    auto h = std::make_shared<Handler>();
    h->owner = owner;
    h->method = handler;
    h->id = mImpl->nextId++;
    mImpl->handlers.push_back(h);
}

void FBPropertyEvent::Remove(ICallback* owner, FBCallback handler) {
    mImpl->RemoveIf([&](const Handler& h) { return h.owner == owner && h.method == handler; });
}

// Functions cannot be compared, so duplicates are accepted and the returned id is the key for
// RemoveFunction.
int FBPropertyEvent::AddFunction(std::function<void(HISender, HKEvent)> handler) {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    auto h = std::make_shared<Handler>();
    h->function = std::move(handler);
    h->id = mImpl->nextId++;
    mImpl->handlers.push_back(h);
    return h->id;
}

void FBPropertyEvent::RemoveFunction(int id) {
    mImpl->RemoveIf([&](const Handler& h) { return h.id == id && h.function; });
}

void FBPropertyEvent::RemoveAll() {
    mImpl->RemoveIf([](const Handler&) { return true; });
}

int FBPropertyEvent::GetCount() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return static_cast<int>(mImpl->handlers.size());
}

void FBPropertyEvent::Fire(HISender sender, HKEvent event) {
    KEventBase empty;
    if (event == nullptr) {
        event = &empty;
    }
    // Handlers added during this dispatch are first called by the next Fire.
    std::vector<std::shared_ptr<Handler>> snapshot;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        snapshot = mImpl->handlers;
    }
    std::thread::id self = std::this_thread::get_id();
    for (auto& h : snapshot) {
        {
            std::lock_guard<std::mutex> lock(mImpl->mutex);
            // The test and the sign-in share one lock, so a removal either prevents this call or
            // sees it and waits.
            if (h->removed) {
                continue;
            }
            h->running.push_back(self);
        }
        if (h->function) {
            h->function(sender, event);
        } else {
            (h->owner->*(h->method))(sender, event);
        }
        {
            std::lock_guard<std::mutex> lock(mImpl->mutex);
            // Erases a single entry, because a handler that fires the same event again is listed
            // twice for its thread.
            auto it = std::find(h->running.begin(), h->running.end(), self);
            if (it != h->running.end()) {
                h->running.erase(it);
            }
        }
        mImpl->idle.notify_all();
    }
}

}  // namespace HostSDK
