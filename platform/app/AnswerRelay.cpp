/*
 * A shared Post record holds a mutex and a pointer to a relay QObject, which is a child of the
 * context. The relay object clears that pointer in its destructor under the mutex. post() reads
 * the pointer under the same mutex before it queues the answer.
 */
#include "platform/app/AnswerRelay.h"

#include <QMetaObject>
#include <QObject>
#include <mutex>
#include <utility>

namespace platform {

struct AnswerRelay::Post {
    std::mutex mutex;
    QObject* relay = nullptr;
};

namespace {

class AnswerRelayObject final : public QObject {
public:
    AnswerRelayObject(QObject* context, std::shared_ptr<AnswerRelay::Post> post)
        : QObject(context), post_(std::move(post)) {}
    ~AnswerRelayObject() override {
        std::lock_guard lock(post_->mutex);
        post_->relay = nullptr;
    }
    AnswerRelayObject(const AnswerRelayObject&) = delete;
    AnswerRelayObject& operator=(const AnswerRelayObject&) = delete;

private:
    std::shared_ptr<AnswerRelay::Post> post_;
};

}  // namespace

AnswerRelay::AnswerRelay(QObject* context) {
    if (context == nullptr) return;
    post_ = std::make_shared<Post>();
    // The relay object also holds post_, so the Post lasts until both the relay and the last
    // AnswerRelay copy have gone.
    post_->relay = new AnswerRelayObject(context, post_);
}

void AnswerRelay::post(std::function<void()> answer) const {
    if (!post_) return;
    // Under the post's lock the relay cannot go; once it has gone, the answer has nowhere to go.
    std::lock_guard lock(post_->mutex);
    QObject* relay = post_->relay;
    if (relay == nullptr) return;
    QMetaObject::invokeMethod(
        relay,
        [relay, answer = std::move(answer)] {
            // The relay deletes itself once it delivers; after it is destroyed its pointer is
            // null, and later posts drop their answers.
            relay->deleteLater();
            answer();
        },
        Qt::QueuedConnection);
}

}  // namespace platform
