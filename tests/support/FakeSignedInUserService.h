#pragma once
// A scripted signed-in user service: name, e-mail and reachability are fields; requests are
// recorded with their completions, which the test calls to answer them; keychain changes are
// recorded into an optional event log shared with a NotificationRecorder, so a test can check
// their order against the posts.

#include <QByteArray>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/MRSignedInUserService.h"

namespace testsupport {

class FakeSignedInUserService final : public MRSignedInUserService {
public:
    struct Request {
        std::string kind;  // "techSupport" or "changePassword"
        std::vector<QString> values;
        std::function<void(int)> completion;
    };

    explicit FakeSignedInUserService(std::vector<std::string>* log = nullptr) : log_(log) {}

    QString email = QStringLiteral("demo@orvane.example");
    QString name = QStringLiteral("Ada Lovelace");
    bool reachable = true;
    bool storeSucceeds = true;
    std::vector<Request> requests;
    std::vector<QString> storedPasswords;
    int secretDeletions = 0;
    std::vector<std::function<void(const MRSignOutOutcome&)>> deletionAnswers;
    // What each sign-out tells when the keyring's unlock prompt opens (the same order).
    std::vector<std::function<void(const MRSignOutOutcome&)>> promptOpenings;
    // Banners: the reply handed over when asked (nothing when unset) and the pictures by URL
    // (a URL not in the map fails).
    std::optional<platform::Json> bannerReply;
    std::map<QString, QByteArray> pictures;
    std::vector<QUrl> fetched;

    QString userEmail() override { return email; }
    QString userName() override { return name; }
    bool isNetworkReachable() override { return reachable; }
    void sendTechSupport(const QString& n, const QString& e, const QString& m,
                         std::function<void(int)> completion) override {
        requests.push_back({"techSupport", {n, e, m}, std::move(completion)});
    }
    void changePassword(const QString& o, const QString& n,
                        std::function<void(int)> completion) override {
        requests.push_back({"changePassword", {o, n}, std::move(completion)});
    }
    bool storeChangedPassword(const QString& p) override {
        storedPasswords.push_back(p);
        return storeSucceeds;
    }
    // Answered by the test through the recorded completions (the real one answers later).
    // Safe at once (listed as the call returns) unless holdSafe: then the test answers each
    // through safeAnswers.
    bool holdSafe = false;
    std::vector<std::function<void(const MRSignOutSafe&)>> safeAnswers;
    void deleteTokenAndPassword(std::function<void(const MRSignOutOutcome&)> done,
                                std::function<void(const MRSignOutOutcome&)> promptOpen,
                                std::function<void(const MRSignOutSafe&)> safe) override {
        ++secretDeletions;
        deletionAnswers.push_back(std::move(done));
        promptOpenings.push_back(std::move(promptOpen));
        if (log_) log_->push_back("token and password deleted");
        if (holdSafe) {
            safeAnswers.push_back(std::move(safe));
        } else if (safe) {
            MRSignOutSafe listed;
            listed.listed = true;
            safe(listed);
        }
    }
    // Whether what a sign-out answered still holds when its notice opens.
    bool signOutHolds = true;
    bool signOutStillHolds(const MRSignOutOutcome&) override { return signOutHolds; }
    void downloadBannerData(std::function<void(const platform::Json&)> success) override {
        if (bannerReply) success(*bannerReply);
    }
    void fetchImage(const QUrl& url, qint64 maxBytes,
                    std::function<void(std::optional<QByteArray>)> completion) override {
        fetched.push_back(url);
        const auto it = pictures.find(url.toString());
        if (it == pictures.end() || it->second.size() > maxBytes) {
            completion(std::nullopt);
        } else {
            completion(it->second);
        }
    }

private:
    std::vector<std::string>* log_;
};

}  // namespace testsupport
