#pragma once
// Carries one answer from a worker thread back to the thread of the object that asked, without
// outliving that object and without anything that could deadlock a quit.
//
// The relay is a QObject made a child of the asker's context, so it goes with the context. The
// worker posts to it under a mutex, and the relay clears itself under the same mutex as it goes,
// so nothing is ever posted to a relay that has gone. What is posted holds nothing whose release
// calls into Qt: the application object may drop a queued answer while it holds its own lock on
// the posted events (a quit), and a release that posted again there would hang for good.
//
// Thread: made on the context's thread (which has a Qt event loop); post() from any thread, at
// most once. A relay made without a context posts nothing. Copies share the one answer.
#include <functional>
#include <memory>

class QObject;

namespace platform {

class AnswerRelay {
public:
    explicit AnswerRelay(QObject* context);

    // Runs answer on the context's thread by a queued call, unless the context has gone by then.
    // Whatever answer holds must be safe to destroy on any thread without calling into Qt.
    void post(std::function<void()> answer) const;

    struct Post;  // shared by the copies and the relay object

private:
    std::shared_ptr<Post> post_;
};

}  // namespace platform
