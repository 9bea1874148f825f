#pragma once
// Stands in for the name service while it lives: a name ending in
// ".hang.test" hangs until Release() (or the stub's end), one ending in
// ".loop.test" resolves to 127.0.0.1, any other name is unknown. Ending, it
// lets every hung look-up finish, waits for their threads and puts the
// system's look-up back.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/VtHostLookup.h"

namespace vt::test {

class THostLookupStub {
public:
    THostLookupStub() {
        SetHostLookupFunction([state = FState](const std::string& host) {
            TVtHostAddresses out;
            std::unique_lock lock(state->Lock);
            state->Asked.push_back(host);
            if (host.ends_with(".hang.test")) {
                ++state->Hanging;
                state->Changed.notify_all();
                state->Changed.wait(lock, [&] { return state->Released; });
                --state->Hanging;
                out.Reason = "answered too late";
            } else if (host.ends_with(".loop.test")) {
                out.Status = TVtHostAddresses::TStatus::Resolved;
                out.Addresses = {"127.0.0.1"};
            } else {
                out.Reason = "no such host";
            }
            return out;
        });
    }
    ~THostLookupStub() {
        Release();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (PendingHostLookups() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SetHostLookupFunction({});
    }
    THostLookupStub(const THostLookupStub&) = delete;
    THostLookupStub& operator=(const THostLookupStub&) = delete;

    // Lets the hung look-ups answer (that they found nothing).
    void Release() {
        {
            std::lock_guard lock(FState->Lock);
            FState->Released = true;
        }
        FState->Changed.notify_all();
    }
    // Look-ups hanging right now.
    size_t Hanging() const {
        std::lock_guard lock(FState->Lock);
        return FState->Hanging;
    }
    // Every name asked for, in order.
    std::vector<std::string> Asked() const {
        std::lock_guard lock(FState->Lock);
        return FState->Asked;
    }

private:
    // Shared with the look-up function, which a worker thread may still run.
    struct TState {
        mutable std::mutex Lock;
        std::condition_variable Changed;
        bool Released = false;
        size_t Hanging = 0;
        std::vector<std::string> Asked;
    };
    std::shared_ptr<TState> FState = std::make_shared<TState>();
};

}  // namespace vt::test
