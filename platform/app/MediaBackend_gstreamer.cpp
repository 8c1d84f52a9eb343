#include <dlfcn.h>

#include <QStringList>
#include <QtGlobal>

#include "platform/app/MediaBackend.h"

namespace platform {
namespace {

// The elements Qt Multimedia's GStreamer player is built from (its pipeline, its video output
// and a source of a stream): core elements and those of gstreamer1.0-plugins-base.
const char* const kPlayerElements[] = {"queue",    "identity",  "input-selector", "fakesink",
                                       "typefind", "decodebin", "uridecodebin",   "videoconvert"};

// GStreamer's entry points, declared here rather than through its headers: the library is
// opened when the video window first opens, as Qt's backend would open it.
using InitCheck = int (*)(int* argc, char*** argv, void** error);
using FactoryFind = void* (*)(const char* name);
using ObjectUnref = void (*)(void* object);
using ErrorFree = void (*)(void* error);

std::optional<QString> gstreamerProblem() {
    void* library = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        return QStringLiteral("GStreamer cannot be opened: %1")
            .arg(QString::fromLocal8Bit(error != nullptr ? error : ""));
    }
    const auto initCheck = reinterpret_cast<InitCheck>(dlsym(library, "gst_init_check"));
    const auto factoryFind =
        reinterpret_cast<FactoryFind>(dlsym(library, "gst_element_factory_find"));
    const auto objectUnref = reinterpret_cast<ObjectUnref>(dlsym(library, "gst_object_unref"));
    const auto errorFree = reinterpret_cast<ErrorFree>(dlsym(library, "g_error_free"));
    if (initCheck == nullptr || factoryFind == nullptr || objectUnref == nullptr ||
        errorFree == nullptr) {
        return QStringLiteral("GStreamer lacks the functions a player check needs");
    }
    void* error = nullptr;
    if (initCheck(nullptr, nullptr, &error) == 0) {
        if (error != nullptr) errorFree(error);
        return QStringLiteral("GStreamer does not start");
    }
    QStringList missing;
    for (const char* name : kPlayerElements) {
        if (void* factory = factoryFind(name)) {
            objectUnref(factory);
        } else {
            missing << QString::fromLatin1(name);
        }
    }
    if (missing.isEmpty()) return std::nullopt;
    return QStringLiteral("GStreamer has no %1 element (install gstreamer1.0-plugins-base)")
        .arg(missing.join(QStringLiteral(", ")));
}

}  // namespace

std::optional<QString> mediaBackendProblem() {
    static const std::optional<QString> problem = []() -> std::optional<QString> {
        // Qt takes the backend QT_MEDIA_BACKEND names; only its GStreamer one is checked here.
        const QByteArray chosen = qgetenv("QT_MEDIA_BACKEND");
        if (!chosen.isEmpty() && chosen != "gstreamer") return std::nullopt;
        return gstreamerProblem();
    }();
    return problem;
}

}  // namespace platform
