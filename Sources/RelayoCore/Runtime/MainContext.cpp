#include "RelayoCore/Runtime/MainContext.hpp"

#include <glib.h>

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

void MainContext::post(std::function<void()> work) const {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

bool MainContext::iterate(bool mayBlock) const { return g_main_context_iteration(context_, mayBlock); }

}  // namespace relayo
