#pragma once
// The answering side of the keyring's secret exchange ("sx-aes-1": Diffie-Hellman over the
// 1536-bit IKE group, a key drawn from the shared value by HKDF-SHA256, the secret sealed with
// AES-128-CBC), which the keyring uses to receive a password from its system prompter. For
// stand-ins of that prompter only. Thread: any.

#include <optional>
#include <string>

namespace testsupport {

// The exchange text that hands secret to the side that offered offer (the text holding its
// "public=" line); nothing when the offer carries no public key or the sealing failed.
std::optional<std::string> answerSecretExchange(const std::string& offer,
                                                const std::string& secret);

}  // namespace testsupport
