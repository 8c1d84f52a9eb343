#pragma once
// A debug-symbol bundle (<name>.dSYM/Contents/Info.plist and Contents/Resources/DWARF/<binary>)
// and the Mach-O binary inside it.
//
// Thread: one at a time.

#include <memory>
#include <optional>
#include <string>

#include "kits/host/macho/CRKMachOBinary.h"
#include "platform/os/Bundle.h"

class CRKdSYM {
public:
    // Null when nothing is at path, it is not a directory, it has no Contents/Resources/DWARF
    // directory, or that directory is empty. A binary that cannot be opened leaves binary() null.
    static std::shared_ptr<CRKdSYM> dSYMWithURL(const std::string& path);

    // The bundle identifier without a leading "com.apple.xcode.dsym.".
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> executablePath() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> shortBundleVersion() const;
    void enumerateUUIDs(const std::function<void(const std::string& uuid,
                                                 const std::string& architecture)>& block) const;
    const std::shared_ptr<CRKMachOBinary>& binary() const { return binary_; }
    const platform::Bundle& bundle() const { return *bundle_; }

private:
    CRKdSYM() = default;

    std::shared_ptr<platform::Bundle> bundle_;
    std::shared_ptr<CRKMachOBinary> binary_;
};
