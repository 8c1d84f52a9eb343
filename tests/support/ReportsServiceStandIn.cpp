#include "tests/support/ReportsServiceStandIn.h"

namespace testsupport {

ReportsServiceStandIn::ReportsServiceStandIn(std::chrono::seconds lifetime)
    : authority_("Orvane Reports Test Root"),
      identity_(authority_.issueServerIdentity("reports")),
      server_(identity_.tlsConfig(), lifetime) {
    server_.setDefaultReply({200, {{"Content-Type", "application/json"}}, "{}"});
}

}  // namespace testsupport
