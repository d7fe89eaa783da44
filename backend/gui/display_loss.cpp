#include "backend/gui/display_loss.h"

#include <atomic>
#include <mutex>

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

namespace trevanik::gui {
namespace {

// Set before our handler is installed, so no message on any thread finds it empty.
std::atomic<QtMessageHandler> previousMessageHandler{nullptr};
// Written and read on the main thread only.
DisplayLossReceiver lossReceiver;

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The offscreen platform says this at every change of the window's size hints, which every
// browser that connects or leaves brings: clients could flood the console with it.
bool isSizeHintsNotice(const QString& message) {
    return message == QLatin1String("This plugin does not support propagateSizeHints()");
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (isSizeHintsNotice(message)) return;
    // Printed first: the console keeps Qt's own words on the loss too.
    previousMessageHandler.load(std::memory_order_acquire)(type, context, message);
    if (!onMainThread() || !lossReceiver) return;
    const std::string text = message.toStdString();
    if (!isDisplayLossMessage(text)) return;
    // A copy: the receiver may let go of itself.
    const DisplayLossReceiver hear = lossReceiver;
    hear(text);
}

}  // namespace

void setDisplayLossReceiver(DisplayLossReceiver r) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        // Qt's default handler takes the few messages of the moment in between.
        previousMessageHandler.store(qInstallMessageHandler(nullptr), std::memory_order_release);
        qInstallMessageHandler(onQtMessage);
    });
    lossReceiver = std::move(r);
}

bool isDisplayLossMessage(std::string_view message) {
    // "The X11 connection broke (error %d). Did the X11 server die?" from the event loop, and
    // "The X11 connection broke: %s (code %d)" from Xlib's I/O error handler.
    return message.starts_with("The X11 connection broke");
}

}  // namespace trevanik::gui
