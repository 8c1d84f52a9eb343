#include "app/MRGoogleSignInController.h"

#include "platform/app/SecretStore.h"
#include "platform/app/UrlLauncher.h"

MRGoogleSignInController::Settings MRGoogleSignInController::settings() {
    return {};
}
MRGoogleSignInController* MRGoogleSignInController::make(const Settings&, const QString&,
                                                         QWidget*) {
    return nullptr;
}
MRGoogleSignInController::MRGoogleSignInController(Settings settings, QString keychainItemName,
                                                   std::shared_ptr<platform::SecretStore> store,
                                                   std::shared_ptr<platform::UrlLauncher> launcher,
                                                   QWidget* parent)
    : MRSheet(parent),
      settings_(std::move(settings)),
      keychainItemName_(std::move(keychainItemName)),
      store_(std::move(store)),
      launcher_(std::move(launcher)) {}
MRGoogleSignInController::~MRGoogleSignInController() = default;
void MRGoogleSignInController::signInSheetModalForWindow(QWidget*, CompletionHandler handler) {
    handler(std::nullopt, QStringLiteral("not built"));
}
void MRGoogleSignInController::cancelButtonClicked() {}
QByteArray MRGoogleSignInController::makeCodeVerifier() {
    return {};
}
QByteArray MRGoogleSignInController::codeChallengeS256(const QByteArray&) {
    return {};
}
void MRGoogleSignInController::viewDidLoad() {}
void MRGoogleSignInController::startFlow() {}
void MRGoogleSignInController::tokensGranted() {}
void MRGoogleSignInController::profileReplyFinished() {}
void MRGoogleSignInController::finish(std::optional<MRGoogleAuthorization>, const QString&) {}
void MRGoogleSignInController::persistAuthorization() {}
