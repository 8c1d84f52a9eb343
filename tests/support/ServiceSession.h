#pragma once
// A real session manager and API client talking to a loopback stand-in of the service, with an
// in-memory keychain and scripted reachability. Tests hold it as a base or member; the Qt
// application must exist before it is built. Thread: main thread only.

#include <chrono>
#include <memory>

#include "api/MRAPIClient.h"
#include "api/MRLockSmithKeychain.h"
#include "api/MRSessionManager.h"
#include "core/MRUserInfo.h"
#include "platform/app/HttpClient.h"
#include "tests/support/FakeReachability.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchSignOutList.h"
#include "tests/support/StandInServer.h"

namespace testsupport {

struct ServiceSession {
    static std::shared_ptr<platform::HttpClient> shortTimeoutClient() {
        platform::HttpClientOptions options;
        options.transferTimeout = std::chrono::milliseconds(1500);
        return platform::makeHttpClient(options);
    }

    StandInServer server;
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind = scratchSignOutList();
    std::shared_ptr<FakeReachability> reachability = std::make_shared<FakeReachability>();
    MRAPIClient client{QString::fromStdString(server.baseUrl()), shortTimeoutClient(),
                       MRLockSmithKeychain(store, leftBehind)};
    MRUserInfo user;
    MRSessionManager manager{client, MRLockSmithKeychain(store, leftBehind), user};

    // Sends a password change (a path nothing else here uses) through the same client and waits
    // for its answer: the event that shows the stand-in has heard all the client sent before.
    // True once it came back and the stand-in recorded it.
    bool sendMarkerRequest() {
        const size_t before = server.requestCount();
        auto answered = std::make_shared<bool>(false);
        client.request(MRAPIEndpoint::ChangePassword, {{"marker", "1"}},
                       [answered](int) { *answered = true; });
        return waitUntil([&] { return *answered; }) && server.requestCount() > before;
    }
    static constexpr const char* kMarkerPath = "/ovapp/changepassword";
};

}  // namespace testsupport
