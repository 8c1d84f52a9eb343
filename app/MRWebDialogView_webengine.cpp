// The web part loaded on demand: MRWebDialogView over Qt WebEngine. Built as a module of its own
// so that the application links no web engine; it uses Qt alone, nothing of the application.

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QtGlobal>
#include <cstring>

#include "app/MRWebDialogView.h"

namespace {

// Where this part's lines go: the application's log, given by the loader; Qt's handler until then.
void (*logLine)(const char* line) = nullptr;

void logWebLine(const QString& line) {
    if (logLine != nullptr) {
        logLine(line.toUtf8().constData());
    } else {
        qWarning("%s", qUtf8Printable(line));
    }
}

// A report of many lines (the engine's GL report: a heading, then one fact a line, some of them
// bulleted) as one line.
QString oneLine(const QString& text) {
    QStringList parts;
    for (QString part : text.split(QLatin1Char('\n'))) {
        part = part.trimmed();
        if (part.startsWith(QLatin1Char('*'))) part = part.mid(1).trimmed();
        if (part.isEmpty()) continue;
        // A heading ("Init Parameters:") runs on into its first fact.
        if (!parts.isEmpty() && parts.last().endsWith(QLatin1Char(':'))) {
            parts.last() += QLatin1Char(' ') + part;
        } else {
            parts.append(part);
        }
    }
    return parts.join(QStringLiteral("; "));
}

// The engine reports through Qt's logging, in categories of its own ("qt.webengine..."): those
// reports go to the log, one line each; every other message goes on to the handler before.
QtMessageHandler previousHandler = nullptr;

void engineMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* category = context.category != nullptr ? context.category : "";
    if (std::strncmp(category, "qt.webengine", 12) == 0) {
        logWebLine(QStringLiteral("Web engine (%1): %2")
                       .arg(QString::fromLatin1(category), oneLine(message)));
        return;
    }
    if (previousHandler != nullptr) previousHandler(type, context, message);
}

void routeEngineMessages() {
    static const bool routed = [] {
        previousHandler = qInstallMessageHandler(&engineMessage);
        return true;
    }();
    (void)routed;
}

// Stops main-frame navigations the filter refuses, before anything is requested.
class FilteringPage final : public QWebEnginePage {
public:
    FilteringPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

    MRWebDialogView::NavigationFilter filter;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (!isMainFrame || !filter) return true;
        return filter(url);
    }

    // A page's console, warnings and errors as the engine's default shows them, each one line of
    // the log with where it came from; its chatter (informational messages) stays out.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override {
        if (level == InfoMessageLevel) return;
        logWebLine(QStringLiteral("Web page console %1 (%2:%3): %4")
                       .arg(level == ErrorMessageLevel ? QStringLiteral("error")
                                                       : QStringLiteral("warning"),
                            source, QString::number(line), oneLine(message)));
    }
};

}  // namespace

// The receiving end of the page's message handlers: the page calls post(name, jsonText) over
// the web channel.
class MRWebDialogMessageBridge final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    QMap<QString, MRWebDialogView::MessageHandler> handlers;

    Q_INVOKABLE void post(const QString& name, const QString& jsonText) {
        const auto found = handlers.constFind(name);
        if (found != handlers.constEnd() && *found) (*found)(jsonText);
    }
};

namespace {

class WebEngineDialogView final : public MRWebDialogView {
public:
    explicit WebEngineDialogView(QWidget* parent) : MRWebDialogView(parent) {
        // Before the first profile: the engine reports its GL set-up as it starts.
        routeEngineMessages();
        // Off the record: no cookies, cache or storage survive the dialog.
        profile_ = new QWebEngineProfile(this);
        page_ = new FilteringPage(profile_, this);
        view_ = new QWebEngineView(this);
        view_->setPage(page_);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view_);
    }

    ~WebEngineDialogView() override {
        // The page must go before the profile it uses.
        delete view_;
        delete page_;
    }

    void load(const QUrl& url) override { page_->load(url); }

    void setNavigationFilter(NavigationFilter filter) override {
        page_->filter = std::move(filter);
    }

    bool addUserScript(const QString& source, bool forMainFrameOnly) override {
        QWebEngineScript script;
        script.setName(QStringLiteral("orvane-user-script-%1").arg(++scripts_));
        script.setSourceCode(source);
        script.setInjectionPoint(QWebEngineScript::DocumentReady);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(!forMainFrameOnly);
        page_->scripts().insert(script);
        return true;
    }

    void addScriptMessageHandler(const QString& name, MessageHandler handler) override {
        if (bridge_ == nullptr && !installBridge()) return;
        bridge_->handlers.insert(name, std::move(handler));
        // window.webkit.messageHandlers.<name>.postMessage(value): WebEngine has no such object,
        // so it is made here and forwards the value's JSON text over the channel. Messages sent
        // before the channel is up wait in a queue.
        const QString quoted = QString::fromUtf8(quotedName(name));
        QWebEngineScript script;
        script.setName(QStringLiteral("orvane-message-handler-") + name);
        script.setSourceCode(
            QStringLiteral("(function(){var w=window;w.webkit=w.webkit||{};"
                           "w.webkit.messageHandlers=w.webkit.messageHandlers||{};"
                           "var n=%1;w.webkit.messageHandlers[n]={postMessage:"
                           "function(m){w.__orvanePost(n,JSON.stringify(m));}};})();")
                .arg(quoted));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page_->scripts().insert(script);
    }

    QUrl url() const override { return page_->url(); }

private:
    // Handler names are identifiers; anything else is dropped rather than escaped into script.
    static QByteArray quotedName(const QString& text) {
        QByteArray quoted = "\"";
        for (const QChar c : text) {
            if (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-')) {
                quoted += QString(c).toUtf8();
            }
        }
        return quoted + "\"";
    }

    bool installBridge() {
        QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!library.open(QIODevice::ReadOnly)) return false;
        bridge_ = new MRWebDialogMessageBridge(this);
        channel_ = new QWebChannel(this);
        channel_->registerObject(QStringLiteral("orvaneBridge"), bridge_);
        page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
        QWebEngineScript script;
        script.setName(QStringLiteral("orvane-web-channel"));
        script.setSourceCode(
            QString::fromUtf8(library.readAll()) +
            QStringLiteral("\n(function(){var queue=[],bridge=null;"
                           "window.__orvanePost=function(n,t){if(bridge){bridge.post(n,t);}"
                           "else{queue.push([n,t]);}};"
                           "new QWebChannel(qt.webChannelTransport,function(c){"
                           "bridge=c.objects.orvaneBridge;queue.forEach(function(m){"
                           "bridge.post(m[0],m[1]);});queue=[];});})();"));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page_->scripts().insert(script);
        return true;
    }

    QWebEngineProfile* profile_ = nullptr;
    FilteringPage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    MRWebDialogMessageBridge* bridge_ = nullptr;
    int scripts_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void orvaneSetWebViewLog(
    void (*line)(const char* line)) {
    logLine = line;
}

extern "C" __attribute__((visibility("default"))) MRWebDialogView* orvaneMakeWebDialogView(
    QWidget* parent) {
    return new WebEngineDialogView(parent);
}

#include "MRWebDialogView_webengine.moc"
