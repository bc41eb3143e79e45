#ifndef BASE_WIN_SERVICE_ENUMERATOR_H
#define BASE_WIN_SERVICE_ENUMERATOR_H

#include <memory>
#include <string>
#include <vector>

#include "base/win/scoped_sc_handle.h"
#include "base/win/service_protocol_win.h"

namespace base::win {

// One snapshot of the services of the service layer, walked with a cursor. The snapshot never
// changes; the current entry's configuration is read on first need and kept until advance().
class ServiceEnumerator
{
public:
    ServiceEnumerator();
    ~ServiceEnumerator();

    bool isAtEnd() const;
    void advance();

    // Empty when there is no current entry.
    std::string name() const;
    std::string displayName() const;
    // The current entry's status as the snapshot holds it (all zero without an entry).
    ServiceStatus status() const;
    // The current entry's configuration, or null (logged) when it cannot be read.
    const ServiceConfig* currentServiceConfig();
    // Empty when the service has none or it cannot be read (logged).
    std::wstring descriptionW();

private:
    ScopedScHandle manager_;
    std::vector<ServiceEntry> services_;
    std::unique_ptr<ServiceConfig> current_config_;
    size_t current_ = 0;

    ServiceEnumerator(const ServiceEnumerator&) = delete;
    ServiceEnumerator& operator=(const ServiceEnumerator&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SERVICE_ENUMERATOR_H
