/*
 * Checks a server's TLS chain and host against a fixed set of pinned roots and answers an
 * authentication challenge with the verdict. handleChallenge() first rejects challenges that carry
 * no server trust, then asks evaluateTrust(), which defers to the trust store. Only a successful
 * evaluation with a passing result sends the server trust back as the credential; every other
 * outcome cancels the challenge.
 */
#include "kits/host/network/HSTCertificatePinner.h"

#include "kits/host/network/HSTRootCertificates.h"

HSTCertificatePinner::HSTCertificatePinner(std::shared_ptr<const platform::TrustStore> certificates)
    : certificates_(std::move(certificates)) {}

std::optional<platform::DerBytes> HSTCertificatePinner::createCertificationWithData(
    const std::uint8_t* bytes, size_t length) {
    return HSTCertificateFromDER(bytes, length);
}

int HSTCertificatePinner::evaluateTrust(const HSTServerTrust& trust,
                                        platform::TrustResult& result) const {
    // With no roots, nothing can pass: the result is Invalid with status 0, so handleChallenge
    // cancels instead of falling back to the system's roots.
    if (!certificates_ || certificates_->size() == 0) {
        result = platform::TrustResult::Invalid;
        return 0;
    }
    platform::TrustEvaluation evaluation = certificates_->evaluate(trust.chain, trust.host);
    result = evaluation.result;
    return evaluation.status;
}

bool HSTCertificatePinner::handleChallenge(const HSTAuthenticationChallenge& challenge,
                                           const ChallengeCompletion& completion) const {
    if (!challenge.serverTrust) {
        completion(HSTChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        return false;
    }
    platform::TrustResult result = platform::TrustResult::Invalid;
    int status = evaluateTrust(*challenge.serverTrust, result);
    // The result counts only when status is 0; Proceed and Unspecified both pass, and any other
    // result cancels the challenge.
    if (status == 0 && (result == platform::TrustResult::Proceed ||
                        result == platform::TrustResult::Unspecified)) {
        completion(HSTChallengeDisposition::UseCredential, challenge.serverTrust);
        return true;
    }
    completion(HSTChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
    return false;
}
