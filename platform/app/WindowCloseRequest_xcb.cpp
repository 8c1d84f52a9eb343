#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/WindowCloseRequest.h"

namespace platform {
namespace {

xcb_atom_t internedAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Child of the window it watches: removed from the application's filters with it. Calls seen
// once for each event of the window's that matches, after the event.
class WindowEventFilter final : public QObject, public QAbstractNativeEventFilter {
public:
    // Whether the event (an xcb_generic_event_t and what its type makes it) is the one watched
    // for on the window the X server knows as window.
    using Matcher = std::function<bool(const void* event, xcb_window_t window)>;

    WindowEventFilter(QWindow& window, Matcher matches, bool consumes, std::function<void()> seen)
        : QObject(&window),
          window_(&window),
          matches_(std::move(matches)),
          consumes_(consumes),
          seen_(std::move(seen)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        // Only while Qt holds the window: its own destruction of it (at the end, or to make it
        // anew) leaves no handle, or a handle with another identifier, when the event comes.
        if (eventType != "xcb_generic_event_t" || window_ == nullptr ||
            window_->handle() == nullptr)
            return false;
        if (!matches_(message, static_cast<xcb_window_t>(window_->winId()))) return false;
        // Not inside the connection's event handling: what the event starts (a quit) runs its
        // own event loops.
        QTimer::singleShot(0, this, [this] { seen_(); });
        return consumes_;
    }

private:
    QPointer<QWindow> window_;
    Matcher matches_;
    bool consumes_;
    std::function<void()> seen_;
};

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

}  // namespace

bool watchWindowCloseRequests(QWindow& window, std::function<void()> requested) {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr) return false;
    const xcb_atom_t protocols = internedAtom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = internedAtom(connection, "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE) {
        appLog(
            "orvane: the X server named no atom for WM_DELETE_WINDOW; close requests take Qt's "
            "path alone");
        return false;
    }
    const auto isCloseRequest = [protocols, deleteWindow](const void* event, xcb_window_t watched) {
        if ((static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7f) !=
            XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(event);
        return client->format == 32 && client->type == protocols &&
               client->data.data32[0] == deleteWindow && client->window == watched;
    };
    // Taken from the connection: Qt's own close event never follows one.
    auto* filter = new WindowEventFilter(window, isCloseRequest, true, std::move(requested));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    return true;
}

bool watchWindowDestroyed(QWindow& window, std::function<void()> destroyed) {
    if (x11Connection() == nullptr) return false;
    // Qt selects the structure events of every window it makes, so the window's own
    // DestroyNotify reaches this connection whoever destroyed it.
    const auto isDestroyNotify = [](const void* event, xcb_window_t watched) {
        if ((static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7f) !=
            XCB_DESTROY_NOTIFY)
            return false;
        return static_cast<const xcb_destroy_notify_event_t*>(event)->window == watched;
    };
    // Left to Qt as well.
    auto* filter = new WindowEventFilter(window, isDestroyNotify, false, std::move(destroyed));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    return true;
}

}  // namespace platform
