/*
 * Stores a version's components and joins the leading ones with dots.
 */
#include "base/version.h"

#include <algorithm>

namespace base {

Version::Version(std::initializer_list<uint32_t> components) : components_(components) {}

Version::Version(std::vector<uint32_t> components) : components_(std::move(components)) {}

std::string Version::toString(size_t count) const
{
    std::string result;
    // A count beyond the end, such as the default maximum, is cut to the number of components.
    const size_t used = std::min(count, components_.size());
    for (size_t i = 0; i < used; ++i)
    {
        if (i != 0)
            result += '.';
        result += std::to_string(components_[i]);
    }
    return result;
}

} // namespace base
