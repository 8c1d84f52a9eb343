#pragma once
// An alert presenter for tests: answers each alert with the next scripted button id (or no
// button when the script is empty), records the alerts, and can run a callback while the
// alert is "open" so a test can look at the world during the modal phase.
// Thread: the test's thread only.

#include <deque>
#include <functional>
#include <vector>

#include "core/MRAlertPresenter.h"

namespace testsupport {

class ScriptedAlertPresenter final : public MRAlertPresenter {
public:
    void answerNext(int buttonId) { answers_.push_back(buttonId); }
    void whileOpen(std::function<void()> callback) { whileOpen_ = std::move(callback); }

    int runModal(const MRAlert& alert) override {
        shown_.push_back(alert);
        if (whileOpen_) whileOpen_();
        if (answers_.empty()) return MRAlert::kNoButton;
        const int answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    const std::vector<MRAlert>& shown() const { return shown_; }

private:
    std::deque<int> answers_;
    std::vector<MRAlert> shown_;
    std::function<void()> whileOpen_;
};

}  // namespace testsupport
