#pragma once
// The local service (tools/service) in this process, on a loopback port of the system's choosing,
// with a database in a scratch folder and the application's own credential keys. Thread: main
// thread; the server answers from its own threads.

#include <QString>

#include "CredentialDecryptor.h"
#include "ServiceApi.h"
#include "ServiceHttpServer.h"
#include "ServiceStore.h"
#include "api/MRPasswordEncryptor.h"
#include "tests/support/ScratchDirectory.h"

struct LocalService {
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    testsupport::ScratchDirectory directory;
    service::ServiceStore store{directory.sub("service.sqlite")};
    service::ServiceApi api{
        store,
        {service::makeCredentialDecryptor(MRPasswordEncryptor::encryptionPassword().toStdString()),
         MRPasswordEncryptor::socialTokenPepper().toStdString(), "", ""}};
    service::ServiceHttpServer server{api};
    const bool listening = server.listen(0, 2);
};
