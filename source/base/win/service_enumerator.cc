/*
 * Takes one list of the installed services at construction and walks it with an index. Names and
 * status are copied out of that list, while a configuration costs a query on first use and is then
 * cached for the current entry. If construction fails the list is empty, so a caller's loop ends
 * at once.
 */
#include "base/win/service_enumerator.h"

#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/win/service_manager_win.h"

namespace base::win {

ServiceEnumerator::ServiceEnumerator() : manager_(openSCManager())
{
    if (!manager_.isValid())
    {
        PLOG(ERROR) << "OpenSCManagerW failed";
        return;
    }
    if (!ServiceManagerWin::enumerateServices(&services_))
    {
        PLOG(ERROR) << "EnumServicesStatusExW failed";
        // enumerateServices() may have added entries before it failed; a partial list must not
        // pass for a whole one.
        services_.clear();
    }
}

ServiceEnumerator::~ServiceEnumerator() = default;

bool ServiceEnumerator::isAtEnd() const
{
    return current_ >= services_.size();
}

void ServiceEnumerator::advance()
{
    // The cache belongs to the entry being left; pointers from currentServiceConfig() end here.
    current_config_.reset();
    ++current_;
}

std::string ServiceEnumerator::name() const
{
    return isAtEnd() ? std::string() : services_[current_].name;
}

std::string ServiceEnumerator::displayName() const
{
    return isAtEnd() ? std::string() : services_[current_].display_name;
}

ServiceStatus ServiceEnumerator::status() const
{
    return isAtEnd() ? ServiceStatus() : services_[current_].status;
}

const ServiceConfig* ServiceEnumerator::currentServiceConfig()
{
    if (current_config_)
        return current_config_.get();
    auto config = std::make_unique<ServiceConfig>();
    // No query runs past the end, so the error for the log is set here.
    if (isAtEnd())
        setSystemError(kErrorServiceDoesNotExist);
    if (isAtEnd() || !ServiceManagerWin::queryServiceConfig(services_[current_].name, config.get()))
    {
        PLOG(ERROR) << "QueryServiceConfigW failed";
        return nullptr;
    }
    // Only a successful read is cached; after a failure the next call queries again.
    current_config_ = std::move(config);
    return current_config_.get();
}

std::wstring ServiceEnumerator::descriptionW()
{
    const ServiceConfig* config = currentServiceConfig();
    if (!config)
    {
        LOG(WARNING) << "QueryServiceConfig2W failed";
        return std::wstring();
    }
    return wideFromUtf8(config->description);
}

} // namespace base::win
