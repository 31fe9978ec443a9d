#include "tools/confinement/protected_names.h"

namespace tools {

std::vector<std::string_view> credential_stores() {
  std::vector<std::string_view> out;
  for (const ProtectedName& n : kProtectedNames)
    if (n.kind == "credential-store") out.push_back(relative_name(n));
  return out;
}

}  // namespace tools
