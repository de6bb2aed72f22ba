#pragma once

#include <string>
#include <typeinfo>

namespace ostrella {

// The type's readable name with namespaces, for example "ostrella::DebugPort".
std::string DemangledTypeName(const std::type_info& type);

// The simple name: without namespace, enclosing class or template arguments ("DebugPort").
std::string SimpleTypeName(const std::type_info& type);

template <typename T>
std::string SimpleTypeName() {
  return SimpleTypeName(typeid(T));
}

}  // namespace ostrella
