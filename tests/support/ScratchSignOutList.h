#pragma once
// A sign-out list (the accounts a sign-out left behind in the keyring) in a scratch folder of its
// own, for the keychains a test builds over an in-memory store: a list in the user's state folder
// (the person's own sign-out, another test's) would keep the stored credentials from use. The
// folder goes with the last holder of the list, so no keychain outlives it. Thread: any, as the
// list.

#include <memory>

#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/ScratchDirectory.h"

namespace testsupport {

inline std::shared_ptr<platform::SecretStoreLeftBehind> scratchSignOutList() {
    struct InItsFolder {
        ScratchDirectory folder;  // made first, removed last
        platform::SecretStoreLeftBehind list{folder.sub("left-behind")};
    };
    auto held = std::make_shared<InItsFolder>();
    return {held, &held->list};
}

}  // namespace testsupport
