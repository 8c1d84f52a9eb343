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

// Child of the window it watches: removed from the application's filters with it.
class CloseRequestFilter final : public QObject, public QAbstractNativeEventFilter {
public:
    CloseRequestFilter(QWindow& window, xcb_atom_t protocols, xcb_atom_t deleteWindow,
                       std::function<void()> requested)
        : QObject(&window),
          window_(&window),
          protocols_(protocols),
          deleteWindow_(deleteWindow),
          requested_(std::move(requested)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || window_ == nullptr ||
            window_->handle() == nullptr)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->format != 32 || client->type != protocols_ ||
            client->data.data32[0] != deleteWindow_ ||
            client->window != static_cast<xcb_window_t>(window_->winId())) {
            return false;
        }
        // Not inside the connection's event handling: what the request starts (a quit) runs
        // its own event loops.
        QTimer::singleShot(0, this, [this] { requested_(); });
        return true;
    }

private:
    QPointer<QWindow> window_;
    xcb_atom_t protocols_;
    xcb_atom_t deleteWindow_;
    std::function<void()> requested_;
};

}  // namespace

bool watchWindowCloseRequests(QWindow& window, std::function<void()> requested) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) return false;
    const xcb_atom_t protocols = internedAtom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = internedAtom(connection, "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE) {
        appLog(
            "orvane: the X server named no atom for WM_DELETE_WINDOW; close requests take Qt's "
            "path alone");
        return false;
    }
    auto* filter = new CloseRequestFilter(window, protocols, deleteWindow, std::move(requested));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    return true;
}

}  // namespace platform
