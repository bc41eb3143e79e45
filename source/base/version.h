#ifndef BASE_VERSION_H
#define BASE_VERSION_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace base {

// A version number as a list of components ("1.2.3.4").
class Version
{
public:
    Version() = default;
    Version(std::initializer_list<uint32_t> components);
    explicit Version(std::vector<uint32_t> components);

    const std::vector<uint32_t>& components() const { return components_; }
    bool isValid() const { return !components_.empty(); }

    // The first |count| components in decimal joined by "."; empty when there
    // are none or |count| is 0.
    std::string toString(size_t count = std::numeric_limits<size_t>::max()) const;

private:
    std::vector<uint32_t> components_;
};

} // namespace base

#endif // BASE_VERSION_H
