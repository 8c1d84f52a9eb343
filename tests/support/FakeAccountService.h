/*
 * Each override either returns a public field the test set beforehand or appends the call, with
 * its completion, to a public vector or counter. The fake never answers by itself: a test drives
 * the code under test, then invokes the recorded completions, in whatever order it needs, to play
 * the service's replies.
 */
#pragma once
// A scripted account service: stored credentials, reachability and the outdated-version flag
// are fields; sign-in, pre-registration and sign-up requests are recorded and answered by the test
// through their completions.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/MRAccountService.h"
#include "core/MRUserInfo.h"

namespace testsupport {

class FakeAccountService final : public MRAccountService {
public:
    // Exactly one of the two completions is set: storedCompletion for a start-up sign-in,
    // completion for one from the sheet; the other is null.
    struct SignIn {
        QString email;
        QString password;
        bool stored;  // the start-up sign-in rather than one from the sheet
        MRSignInType type;
        std::function<void(bool)> storedCompletion;
        std::function<void(int, bool)> completion;
    };

    std::optional<QString> email;
    std::optional<QString> password;
    bool reachable = true;
    bool outdated = false;
    int clearedUsers = 0;
    int passwordResetPagesOpened = 0;
    QString profileEmail;
    std::vector<SignIn> signIns;
    struct PreRegister {
        QString email;
        QString password;
        MRSignInType type;
        std::function<void(int)> completion;
    };
    std::vector<PreRegister> preRegisters;
    std::vector<std::pair<SignUp, std::function<void(int)>>> signUps;
    MRUserInfo user;
    int registrationCancels = 0;

    std::optional<QString> storedEmail() override { return email; }
    std::optional<QString> storedPassword() override { return password; }
    void signInWithStoredCredentials(const QString& e, const QString& p,
                                     std::function<void(bool)> completion) override {
        // The stored-credentials call carries no sign-in type, so it is recorded as
        // MRSignInType::Mireth.
        signIns.push_back({e, p, true, MRSignInType::Mireth, std::move(completion), nullptr});
    }
    void signIn(const QString& e, const QString& p, MRSignInType type,
                std::function<void(int, bool)> completion) override {
        signIns.push_back({e, p, false, type, nullptr, std::move(completion)});
    }
    QString userEmail() override { return profileEmail; }
    // Returns a reference to the member, so changes made through it stay visible to the test.
    MRUserInfo& userInfo() override { return user; }
    void preRegister(const QString& e, const QString& p, MRSignInType type,
                     std::function<void(int)> completion) override {
        preRegisters.push_back({e, p, type, std::move(completion)});
    }
    void signUp(const SignUp& request, std::function<void(int)> completion) override {
        signUps.emplace_back(request, std::move(completion));
    }
    // These counters only count calls; recorded requests stay in their vectors after a cancel.
    void cancelRegistrationRequests() override { ++registrationCancels; }
    bool isNetworkReachable() override { return reachable; }
    bool isOutDatedVersion() override { return outdated; }
    void clearSignedInUser() override { ++clearedUsers; }
    void openPasswordResetPage() override { ++passwordResetPagesOpened; }
};

}  // namespace testsupport
