// libFuzzer target: the kits' user-defaults file as a later run finds it (XML or binary property
// list, or anything else). The store loads it, its values are read and taken over the way the
// kits use them, and the file the store then writes must load again: a store that cannot read
// back its own file would lose the installation identifier on the next run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "kits/host/CRKUserDefaults.h"
#include "platform/os/PropertyList.h"
#include "tests/support/QuietConsole.h"
#include "tests/support/ScratchDirectory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testsupport::quietConsole();
    static const testsupport::ScratchDirectory folder;
    static CRKUserDefaults defaults(folder.path());
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto value = platform::parsePropertyList(bytes)) {
        (void)value->boolValue();
        (void)platform::xmlPropertyList(*value);
    }

    std::ofstream(defaults.filePath(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto loaded = defaults.loadDefaults();
    if (!loaded) return 0;
    defaults.removeAllObjects();
    for (const auto& [key, value] : *loaded) {
        defaults.setObject(key, value);
        (void)defaults.stringForKey(key);
        (void)defaults.boolForKey(key);
    }
    if (defaults.synchronize() && !defaults.loadDefaults()) {
        abort();  // the store wrote a file it cannot load
    }
    defaults.removeAllObjects();
    return 0;
}
