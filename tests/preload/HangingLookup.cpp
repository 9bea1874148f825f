// Preloaded into a program under test (LD_PRELOAD): the system's look-up of
// every host name ending in ".hang.test" hangs for 30 s and then finds
// nothing, the way a name service that does not answer behaves. Every other
// name is looked up as usual.

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

bool Hangs(const char* node) {
    static constexpr char kSuffix[] = ".hang.test";
    const size_t n = node != nullptr ? std::strlen(node) : 0;
    const size_t k = sizeof(kSuffix) - 1;
    return n >= k && std::strcmp(node + n - k, kSuffix) == 0;
}

using TGetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    if (Hangs(node)) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return EAI_NONAME;
    }
    static const auto next = reinterpret_cast<TGetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (next == nullptr) return EAI_FAIL;
    return next(node, service, hints, res);
}
