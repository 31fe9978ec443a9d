// Opens tactile.node the way a loader does, without Node: lazily, so the Node-API functions the
// module calls stay unresolved, and asks it for the Node-API version it was built for.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s path/to/tactile.node\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  using VersionFn = std::int32_t (*)();
  auto version = reinterpret_cast<VersionFn>(dlsym(module, "node_api_module_get_api_version_v1"));
  if (version == nullptr) {
    std::fprintf(stderr, "node_api_module_get_api_version_v1 is not exported\n");
    return 1;
  }
  if (dlsym(module, "napi_register_module_v1") == nullptr) {
    std::fprintf(stderr, "napi_register_module_v1 is not exported\n");
    return 1;
  }
  const std::int32_t v = version();
  if (v != 8) {
    std::fprintf(stderr, "node_api_module_get_api_version_v1 returned %d, expected 8\n", v);
    return 1;
  }
  std::printf("node_api_module_get_api_version_v1: %d\n", v);
  return 0;
}
