#pragma once
// The kit service stand-in's own certificate authority: a root made on the first run and a
// server certificate for 127.0.0.1 and localhost issued by it, kept in one directory (0700) and
// reused on later runs, so the root a client pins stays the same from run to run. Both private
// keys are 0600. Everything is made again when a file is missing or unreadable, the server
// certificate no longer chains to the root or expires within a day.
//
//   <directory>/ca.pem       the root, for ORVANE_KIT_PINNED_ROOTS
//   <directory>/ca.key       its key
//   <directory>/server.pem   the server certificate, then the root
//   <directory>/server.key   its key
//
// Thread: one at a time per directory (it is the stand-in's start-up step).

#include <string>

namespace kitservice {

struct ServerCredentials {
    std::string rootCertificatePath;
    std::string certificateChainPem;  // leaf, then root
    std::string privateKeyPem;        // never logged
    bool madeNow = false;             // false when an earlier run's files were reused
};

// Throws std::runtime_error with the reason when the directory cannot be made or written.
ServerCredentials loadOrMakeServerCredentials(const std::string& directory);

}  // namespace kitservice
