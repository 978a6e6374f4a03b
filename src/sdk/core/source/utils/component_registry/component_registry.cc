/*
 * Keeps a process-wide table of live components, each with a callback that can terminate it. One
 * mutex guards the table. Initialization must precede registration, and TerminateAllComponents
 * must precede shutdown, which deletes the table without running callbacks.
 */
#include <tav/core/utils/component_registry/component_registry.h>

#include <mutex>
#include <unordered_map>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Utils {
namespace ComponentRegistry {

namespace {

struct ComponentDescriptor {
  // Only the pointer is stored, so the string must outlive the entry.
  const char* name = nullptr;
  ComponentTerminateFn terminateMethod = nullptr;
};

using Registry = std::unordered_map<void*, ComponentDescriptor>;

std::mutex& RegistryMutex() {
  // A function-local static is built on first use, so the mutex is ready even during static
  // initialization.
  static std::mutex s_registryMutex;
  return s_registryMutex;
}
Registry* s_registry = nullptr;

const char kTag[] = "ComponentRegistryAllocTag";

}  // namespace

void InitComponentRegistry() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // A repeated call keeps the existing table and its entries.
  if (s_registry == nullptr) {
    s_registry = new Registry();
    s_registry->max_load_factor(1.0f);
  }
}

void ShutdownComponentRegistry() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  delete s_registry;
  s_registry = nullptr;
}

void RegisterComponent(const char* clientName, void* pClient, ComponentTerminateFn terminateMethod) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (s_registry == nullptr) {
    return;
  }
  // Registering the same pointer again overwrites its entry.
  ComponentDescriptor& descriptor = (*s_registry)[pClient];
  descriptor.name = clientName;
  descriptor.terminateMethod = terminateMethod;
}

void DeRegisterComponent(void* pClient) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (s_registry != nullptr) {
    s_registry->erase(pClient);
    return;
  }
  TAV_LOGSTREAM_ERROR(
      kTag,
      "Attempt to de-register a component while registry is not initialized (or already terminated).\n"
      "This is likely a call from a client destructor that outlived InitAPI(){...}ShutdownAPI() scope.\n"
      "Please refer to "
      "https://docs.corvane.example/sdk-for-cpp/developer-guide/basic-use.html");
}

void TerminateAllComponents() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (s_registry == nullptr) {
    return;
  }
  for (auto& entry : *s_registry) {
    if (entry.second.terminateMethod != nullptr) {
      // The callback runs with the non-recursive mutex held, so it must not register or
      // de-register components.
      entry.second.terminateMethod(entry.first, -1);
    }
  }
  s_registry->clear();
}

}  // namespace ComponentRegistry
}  // namespace Utils
}  // namespace Tav
