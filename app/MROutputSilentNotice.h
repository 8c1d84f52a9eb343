#pragma once
// The notice that tells the person why the tones are silent on the output in use (the sound
// output says why, once an output, from its own thread): it takes its turn in the notice queue
// and is shown by the alert presenter, titled as every notice is. Told from the moment this is
// made until it goes; a reason told after that is dropped. The same for the notice that the
// output the tones play on cannot keep the level heard (told once a run).
//
// Thread: made and destroyed on the main thread, before the queue and the presenter go.
#include <QString>
#include <string>

#include "core/MRAlertPresenter.h"

class MRNoticeQueue;

class MROutputSilentNotice {
public:
    MROutputSilentNotice(MRNoticeQueue& notices, MRAlertPresenter& alerts);
    ~MROutputSilentNotice();
    MROutputSilentNotice(const MROutputSilentNotice&) = delete;
    MROutputSilentNotice& operator=(const MROutputSilentNotice&) = delete;

    static MRAlert alertFor(const std::string& why);
    static MRAlert levelNotKeptAlertFor(const std::string& why);
};
