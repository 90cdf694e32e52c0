#pragma once

#include <functional>

// GLib's own declaration, repeated so that a host need not see GLib here.
typedef struct _GMainContext GMainContext;

namespace relayo {

// A GLib main context that the agent's tasks run on: the host's main loop
// (the thread-default context when the agent is made), or a private one in
// tests. A shared reference, cheap to copy, usable from any thread.
class MainContext {
public:
    // Takes a reference of its own on the context.
    explicit MainContext(GMainContext* context);
    MainContext(const MainContext& other);
    MainContext& operator=(const MainContext& other);
    ~MainContext();

    // The calling thread's default context (the global one when the
    // thread has none of its own).
    static MainContext threadDefault();
    // A new context that no loop runs yet.
    static MainContext makePrivate();

    GMainContext* get() const { return context_; }

    // Runs `work` on the context's next turn, never within this call, from
    // whichever thread calls; posted work runs in the order it was posted.
    void post(std::function<void()> work) const;

    // Runs one turn of the context on the calling thread, waiting for
    // something to do when `mayBlock`; false when nothing ran. For a thread
    // that runs the context itself (tests, a host without a loop).
    bool iterate(bool mayBlock) const;

private:
    GMainContext* context_;
};

}  // namespace relayo
