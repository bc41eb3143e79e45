/*
 * Looks up SendSAS in sas.dll and calls it while a scope object holds the SoftwareSASGeneration
 * policy value at 2 or above. The library and its export are resolved first, so when either is
 * missing the registry is left untouched. The scope object reads and raises the value when it is
 * built and writes the remembered one back when it is destroyed, so the end of injectSAS() is what
 * restores it. A policy that cannot be raised is logged, and the call still goes ahead.
 */
#include "host/desktop_agent/win/sas_injector.h"

#include "base/logging.h"
#include "base/win/registry.h"
#include "host/desktop_agent/win/sas_library_win.h"

namespace host {

namespace {

const wchar_t kPolicyKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const wchar_t kSasGenerationValue[] = L"SoftwareSASGeneration";

constexpr int32_t kSuccess = 0;

// Services and ease-of-access applications may generate the sequence.
constexpr uint32_t kSasAllowedValue = 2;

// Raises the policy for its lifetime and writes the value found before back when it goes.
class ScopedSasPolicy
{
public:
    ScopedSasPolicy()
    {
        const int32_t status = key_.create(
            base::win::HKEY_LOCAL_MACHINE, kPolicyKeyPath,
            base::win::KEY_READ | base::win::KEY_SET_VALUE | base::win::KEY_CREATE_SUB_KEY);
        if (status != kSuccess)
        {
            LOG(WARNING) << "key.create failed: "
                         << base::systemErrorText(base::win::errnoFromRegistryError(status));
            key_.close();
            return;
        }

        uint32_t value = 0;
        const bool counted = key_.readValueDW(kSasGenerationValue, &value) ==
                             kSuccess;
        // An absent value, or one that cannot be read as a DWORD, counts as 0, and 0 is then what
        // the destructor writes.
        old_value_ = counted ? value : 0;
        // The test is by size: 3 stays 3 during the call, while 1 is replaced by 2.
        if (counted && value >= kSasAllowedValue)
            return;

        const int32_t write_status = key_.writeValue(kSasGenerationValue, kSasAllowedValue);
        if (write_status != kSuccess)
        {
            LOG(WARNING) << "key.writeValue failed: "
                         << base::systemErrorText(base::win::errnoFromRegistryError(write_status));
            // The closed key tells the destructor that there is nothing to put back.
            key_.close();
        }
    }

    ~ScopedSasPolicy()
    {
        if (!key_.isValid())
            return;

        const int32_t status = key_.writeValue(kSasGenerationValue, old_value_);
        if (status != kSuccess)
        {
            LOG(WARNING) << "key.writeValue failed: "
                         << base::systemErrorText(base::win::errnoFromRegistryError(status));
        }
        key_.close();
    }

private:
    base::win::RegistryKey key_;
    uint32_t old_value_ = 0;

    ScopedSasPolicy(const ScopedSasPolicy&) = delete;
    ScopedSasPolicy& operator=(const ScopedSasPolicy&) = delete;
};

} // namespace

void injectSAS()
{
    win::SasModule library =
        win::loadLibraryExW(L"sas.dll", nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library)
    {
        PLOG(WARNING) << "sas.dll could not be loaded, skipping SAS injection";
        return;
    }

    win::SendSasFunction send_sas = win::getProcAddress(library, "SendSAS");
    if (!send_sas)
    {
        PLOG(WARNING) << "SendSAS() not found in sas.dll, skipping SAS injection";
        win::freeLibrary(library);
        return;
    }

    // Has to be a named local: a temporary would be destroyed, and the policy restored, before
    // send_sas runs.
    ScopedSasPolicy policy;
    send_sas(0);
    win::freeLibrary(library);
}

} // namespace host
