#include <gtest/gtest.h>

#include "kits/crash/CrashKit.h"
#include "kits/host/HSTKitRegistry.h"

namespace {

TEST(CrashKitTest, ClassCarriesTheKitIdentityAndIsKnownByName) {
    const HSTKitClass& kit = CrashKit::kitClass();
    EXPECT_EQ(kit.name, "CrashKit");
    EXPECT_TRUE(kit.conformsToHSTKit());
    EXPECT_EQ(kit.bundleIdentifier(), "com.kitvendor.crashkit.mac");
    EXPECT_EQ(kit.kitDisplayVersion(), "3.8.3");
    ASSERT_TRUE(kit.kitBuildVersion);
    EXPECT_EQ(kit.kitBuildVersion(), "120");
    ASSERT_TRUE(kit.initializeIfNeeded);
    kit.initializeIfNeeded();
    EXPECT_EQ(HSTKitRegistry::shared().lookup("CrashKit"), &kit);
}

}  // namespace
