#pragma once
// Fetches the application icon: the PNG named by the main bundle's "CFBundleIconFile" among its
// resources. No icon (or an unreadable one) is no icon, and is looked for again next time.
//
// Thread: one caller at a time.

#include <memory>

#include "kits/host/HSTIcon.h"

class HSTAppIconUtility {
public:
    std::shared_ptr<const HSTIcon> applicationIcon();
    static std::shared_ptr<const HSTIcon> fetchApplicationIcon();

private:
    std::shared_ptr<const HSTIcon> applicationIcon_;
};
