/*
 * Maps an endpoint to its service path through a table indexed by the enum's raw value, and marks
 * every record it answers as POST.
 */
#include "api/MRAPIEndpointData.h"

std::optional<MRAPIEndpointData> MRAPIEndpointData::init(MRAPIEndpoint endpoint) {
    static const char* const kPaths[] = {
        "ovapp/validatesignup",         // PreRegister
        "ovapp/signup",                 // Register
        "ovapp/signin",                 // Login
        "ovapp/changepassword",         // ChangePassword
        "ovapp/ovsessioncheck_v5.php",  // ValidateSession
        "ovapp/savedbr",                // UpdateDBRIndexes
        "ovapp/getbanner",              // DownloadBannerData
        "ovapp/getdbrindexes",          // FetchDBRData
        "ovweb/sendsupportmessage",     // TechSupport
    };
    MRAPIEndpointData record;
    const int raw = static_cast<int>(endpoint);
    // A raw value outside 0..8, such as one cast in from an int, leaves the path unset, so init
    // answers nothing instead of reading past the table.
    if (raw >= 0 && raw < static_cast<int>(std::size(kPaths)))
        record.path = QString::fromLatin1(kPaths[raw]);
    record.method = MRAPIMethod::POST;
    if (!record.path) return std::nullopt;
    return record;
}
