#include "app/MRKitStartUp.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <exception>

#include "app/MRWebDialogView.h"
#include "kits/crash/CrashKit.h"
#include "kits/host/KitHost.h"
#include "platform/app/AppLog.h"
#include "platform/app/UrlOpener.h"

namespace {

// The crash kit's hooks into the running Qt application.
class MRKitHostApplication final : public CrashKitHostApplication {
public:
    explicit MRKitHostApplication(QCoreApplication* application) : application_(application) {
        // Only a GUI application has an active state to report.
        if (auto* gui = qobject_cast<QGuiApplication*>(application)) {
            QObject::connect(gui, &QGuiApplication::applicationStateChanged,
                             [](Qt::ApplicationState state) {
                                 if (state == Qt::ApplicationActive) {
                                     postWillBecomeActive();
                                     postDidBecomeActive();
                                 } else {
                                     postWillResignActive();
                                     postDidResignActive();
                                 }
                             });
        }
        QObject::connect(application, &QCoreApplication::aboutToQuit, [] { postWillTerminate(); });
    }

    void runOnMainThread(std::function<void()> work) override {
        // Called on whichever thread enqueued; the work runs from the main thread's event loop.
        QMetaObject::invokeMethod(application_, std::move(work), Qt::QueuedConnection);
    }

    void presentPrompt(const std::string& title, const std::string& message,
                       const std::vector<std::string>& buttons,
                       std::function<void(int button)> completion) override {
        if (!qobject_cast<QGuiApplication*>(application_) || buttons.empty()) {
            completion(-1);
            return;
        }
        QMessageBox box;
        box.setWindowTitle(QString::fromStdString(title));
        box.setText(QString::fromStdString(message));
        std::vector<QAbstractButton*> added;
        for (const std::string& text : buttons) {
            added.push_back(box.addButton(QString::fromStdString(text), QMessageBox::ActionRole));
        }
        box.exec();
        int pressed = -1;
        for (size_t i = 0; i < added.size(); ++i) {
            if (box.clickedButton() == added[i]) pressed = static_cast<int>(i);
        }
        completion(pressed);
    }

    void openURL(const std::string& url, std::function<void(bool opened)> completion) override {
        const bool opened = platform::UrlOpener().open(QString::fromStdString(url));
        if (completion) completion(opened);
    }

private:
    QCoreApplication* application_;
};

// A dialog's web view as the crash kit sees a web view's configuration.
class MRWebViewConfiguration final : public CRKWebViewConfiguration {
public:
    explicit MRWebViewConfiguration(MRWebDialogView& view) : view_(view) {}

    bool addUserScript(const std::string& source, InjectionTime, bool forMainFrameOnly) override {
        // The view runs user scripts at document-ready, which is when the kit's script asks to.
        return view_.addUserScript(QString::fromStdString(source), forMainFrameOnly);
    }

    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override {
        view_.addScriptMessageHandler(
            QString::fromStdString(name),
            [name, handler = std::move(handler)](const QString& jsonText) {
                handler(CRKScriptMessage::fromJSONText(name, jsonText.toStdString()));
            });
    }

    std::string description() const override { return "the Facebook dialog's web view"; }

private:
    MRWebDialogView& view_;
};

}  // namespace

void MRMonitorWebViewErrors(MRWebDialogView& view) {
    MRWebViewConfiguration configuration(view);
    CrashKit::sharedInstance().monitorErrorsForWebViewConfiguration(configuration);
}

void MRInstallKitMainQueueHook() {
    // Lives for the process: the kits may call it until the end.
    static MRKitHostApplication* hooks = new MRKitHostApplication(QCoreApplication::instance());
    CrashKit::setHostApplication(hooks);
}

void MRStartKits() {
    MRInstallKitMainQueueHook();
    // A configuration error of the kits must not cross Qt's event loop: the application goes on
    // without them, with the kit host's reason on the console.
    try {
        KitHost::with({&CrashKit::kitClass()});
    } catch (const std::exception& error) {
        platform::appLog("Orvane: the kits did not start: {}", error.what());
    }
}
