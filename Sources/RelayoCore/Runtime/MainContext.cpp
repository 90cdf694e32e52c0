#include "RelayoCore/Runtime/MainContext.hpp"

#include <glib.h>

#include <atomic>
#include <utility>

namespace relayo {

MainContext::MainContext(GMainContext* context) : context_(g_main_context_ref(context)) {}

MainContext::MainContext(const MainContext& other) : context_(g_main_context_ref(other.context_)) {}

MainContext& MainContext::operator=(const MainContext& other) {
    GMainContext* previous = std::exchange(context_, g_main_context_ref(other.context_));
    g_main_context_unref(previous);
    return *this;
}

MainContext::~MainContext() { g_main_context_unref(context_); }

MainContext MainContext::threadDefault() {
    GMainContext* context = g_main_context_ref_thread_default();
    MainContext shared(context);
    g_main_context_unref(context);
    return shared;
}

MainContext MainContext::makePrivate() {
    GMainContext* context = g_main_context_new();
    MainContext shared(context);
    g_main_context_unref(context);
    return shared;
}

namespace {

// Work handed to the context. GLib's own locks order the hand-off, but a
// thread sanitizer cannot see inside an uninstrumented GLib: the flag,
// released by the poster and acquired by the context, states the same order
// in terms it can see.
struct Posted {
    explicit Posted(std::function<void()> posted) : work(std::move(posted)) { handedOver.store(true, std::memory_order_release); }
    std::function<void()> work;
    std::atomic<bool> handedOver{false};
};

}  // namespace

void MainContext::post(std::function<void()> work) const {
    // Read before the hand-off: once handed over, the posted work may end
    // the owner of this object.
    GMainContext* context = context_;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto& posted = *static_cast<Posted*>(data);
            (void)posted.handedOver.load(std::memory_order_acquire);
            posted.work();
            return G_SOURCE_REMOVE;
        },
        new Posted(std::move(work)), [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

bool MainContext::iterate(bool mayBlock) const { return g_main_context_iteration(context_, mayBlock); }

}  // namespace relayo
