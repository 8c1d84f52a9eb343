/*
 * Gives an error's stored description, or a generic sentence built from its domain and code.
 */
#include "kits/host/network/HSTError.h"

#include <fmt/format.h>

namespace kithost {

std::string HSTError::localizedDescription() const {
    if (!description.empty()) return description;
    // For example, domain "X" with code 5 gives "The operation couldn't be completed. (X error
    // 5.)".
    return fmt::format("The operation couldn't be completed. ({} error {}.)", domain, code);
}

}  // namespace kithost
