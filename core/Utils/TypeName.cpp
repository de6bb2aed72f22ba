#include "core/Utils/TypeName.h"

#include <cstdlib>
#include <memory>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace ostrella {

std::string DemangledTypeName(const std::type_info& type) {
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status == 0 && name) return name.get();
  return type.name();
#else
  // MSVC already gives a readable name, prefixed by "class " or "struct ".
  std::string name = type.name();
  for (const char* prefix : {"class ", "struct ", "enum "}) {
    if (name.rfind(prefix, 0) == 0) return name.substr(std::char_traits<char>::length(prefix));
  }
  return name;
#endif
}

std::string SimpleTypeName(const std::type_info& type) {
  std::string name = DemangledTypeName(type);
  // Drop template arguments first so that "::" inside them is not taken as a scope.
  if (auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
  if (auto scope = name.rfind("::"); scope != std::string::npos) name.erase(0, scope + 2);
  return name;
}

}  // namespace ostrella
