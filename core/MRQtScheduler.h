#pragma once
// MRScheduler on precise QTimers of the main event loop; QTimers also fire inside the nested
// loops of modal dialogs and alerts. One-shot work is bound to the scheduler's own lifetime: it
// does not run once the scheduler is gone.
//
// Thread: main thread only.

#include <QObject>

#include "core/MRScheduler.h"

class MRQtScheduler final : public QObject, public MRScheduler {
public:
    explicit MRQtScheduler(QObject* parent = nullptr) : QObject(parent) {}

    // The application's scheduler, made on first use and kept for the life of the process.
    static MRQtScheduler& shared();

    void after(std::chrono::milliseconds delay, std::function<void()> work) override;
    std::unique_ptr<MRScheduledTimer> every(std::chrono::milliseconds interval,
                                            std::function<void()> work) override;
};
