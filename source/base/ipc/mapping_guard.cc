#include "base/ipc/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/logging.h"

namespace base {

namespace {

// Views guarded at once. A process maps a few blocks per viewer; the table is read by the signal
// handler, so it is fixed in size and lock-free.
constexpr size_t kMaxGuardedViews = 1024;

struct Slot
{
    std::atomic<bool> used{false};
    // 0 while the slot is free or being filled in; published last.
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> size{0};
    std::atomic<bool> faulted{false};
};

std::array<Slot, kMaxGuardedViews> g_slots;
struct sigaction g_previous_action;
std::once_flag g_install_once;

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads the slots");

void forwardSignal(int signal_number, siginfo_t* info, void* context)
{
    if (g_previous_action.sa_flags & SA_SIGINFO)
    {
        if (g_previous_action.sa_sigaction)
        {
            g_previous_action.sa_sigaction(signal_number, info, context);
            return;
        }
    }
    else if (g_previous_action.sa_handler != SIG_DFL && g_previous_action.sa_handler != SIG_IGN)
    {
        g_previous_action.sa_handler(signal_number);
        return;
    }

    // The default action: once the handler returns, the faulting read runs again and ends the
    // process as it would have without us.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
}

void onBusError(int signal_number, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);

    for (Slot& slot : g_slots)
    {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (!begin)
            continue;
        const size_t size = slot.size.load(std::memory_order_relaxed);
        if (address < begin || address - begin >= size)
            continue;

        // Private zero pages in place of the shrunk object: the read that faulted, and every
        // later one, sees zeros.
        void* result = ::mmap(reinterpret_cast<void*>(begin), size, PROT_READ,
                              MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (result != MAP_FAILED)
        {
            slot.faulted.store(true, std::memory_order_release);
            errno = saved_errno;
            return;
        }
        break;
    }

    errno = saved_errno;
    forwardSignal(signal_number, info, context);
}

void installHandler()
{
    struct sigaction action = {};
    action.sa_sigaction = &onBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previous_action) != 0)
        PLOG(ERROR) << "sigaction failed for SIGBUS";
}

size_t pageRoundUp(size_t size)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

// static
std::unique_ptr<MappingGuard> MappingGuard::create(const void* data, size_t size)
{
    if (!data || !size)
        return nullptr;
    std::call_once(g_install_once, &installHandler);

    for (size_t index = 0; index < g_slots.size(); ++index)
    {
        Slot& slot = g_slots[index];
        bool expected = false;
        if (!slot.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            continue;

        slot.size.store(pageRoundUp(size), std::memory_order_relaxed);
        slot.faulted.store(false, std::memory_order_relaxed);
        slot.begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
        return std::unique_ptr<MappingGuard>(new MappingGuard(index));
    }

    LOG(ERROR) << "No room to guard another shared-memory view (" << kMaxGuardedViews
               << " in use)";
    return nullptr;
}

MappingGuard::~MappingGuard()
{
    Slot& slot = g_slots[slot_];
    slot.begin.store(0, std::memory_order_release);
    slot.used.store(false, std::memory_order_release);
}

bool MappingGuard::hasFaulted() const
{
    return g_slots[slot_].faulted.load(std::memory_order_acquire);
}

} // namespace base
