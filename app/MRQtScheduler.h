#pragma once
// MRScheduler on Qt timers of the main event loop. One-shot work is bound to the scheduler's
// own lifetime: it does not run once the scheduler is gone.
//
// Thread: main thread only.

#include <QObject>

#include "app/MRScheduler.h"

class MRQtScheduler final : public QObject, public MRScheduler {
public:
    explicit MRQtScheduler(QObject* parent = nullptr) : QObject(parent) {}

    void after(double seconds, std::function<void()> work) override;
    std::unique_ptr<MRScheduledTimer> every(double interval, std::function<void()> work) override;
};
