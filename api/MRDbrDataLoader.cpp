/*
 * Binds the loader to the shared API client; loading ignores the period and returns at once.
 */
#include "api/MRDbrDataLoader.h"

MRDbrDataLoader::MRDbrDataLoader() : apiClient(MRAPIClient::sharedInstance()) {}

void MRDbrDataLoader::loadWithTimePeriod(const MRTimePeriod&) {}
