// The registry of live service clients, so that SDK shut-down can tell every client to terminate
// before shared state goes away. Every operation holds the registry mutex for its whole duration,
// terminate callbacks included: a callback must not register or de-register on the same thread.
#pragma once

#include <cstdint>

namespace Tav {
namespace Utils {
namespace ComponentRegistry {

using ComponentTerminateFn = void (*)(void* component, int64_t timeoutMs);

void InitComponentRegistry();
void ShutdownComponentRegistry();
// `clientName` is not copied: it must outlive the registration. A second registration of the same
// address replaces the first. Ignored while no registry exists.
void RegisterComponent(const char* clientName, void* pClient, ComponentTerminateFn terminateMethod);
// Without a registry this only logs an Error line.
void DeRegisterComponent(void* pClient);
// Calls every non-null callback with -1, then forgets all components (the registry stays).
void TerminateAllComponents();

}  // namespace ComponentRegistry
}  // namespace Utils
}  // namespace Tav
