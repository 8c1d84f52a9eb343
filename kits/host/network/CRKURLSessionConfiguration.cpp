/*
 * Makes session configurations. The default and ephemeral factories both return a fresh
 * configuration with default fields, and background ones are refused. copy carries over only the
 * header fields and the resource time-out.
 */
#include "kits/host/network/CRKURLSessionConfiguration.h"

std::shared_ptr<CRKURLSessionConfiguration>
CRKURLSessionConfiguration::defaultSessionConfiguration() {
    return std::make_shared<CRKURLSessionConfiguration>();
}

std::shared_ptr<CRKURLSessionConfiguration>
CRKURLSessionConfiguration::ephemeralSessionConfiguration() {
    return std::make_shared<CRKURLSessionConfiguration>();
}

std::shared_ptr<CRKURLSessionConfiguration>
CRKURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(const std::string&) {
    return nullptr;
}

std::shared_ptr<CRKURLSessionConfiguration> CRKURLSessionConfiguration::copy() const {
    auto out = std::make_shared<CRKURLSessionConfiguration>();
    out->HTTPAdditionalHeaders = HTTPAdditionalHeaders;
    out->timeoutIntervalForResource = timeoutIntervalForResource;
    return out;
}
