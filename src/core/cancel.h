// A cancellation flag shared between whoever owns a request and the request itself.
#pragma once

#include <atomic>

namespace launcher {

class CancelToken {
public:
    void Cancel() { m_cancelled.store(true, std::memory_order_release); }
    bool IsCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_cancelled{false};
};

}  // namespace launcher
