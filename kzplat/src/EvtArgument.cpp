/*
 * Turns a type_info into its demangled, readable name through the C++ ABI.
 */
#include "kzplat/src/EvtArgument.h"

#include <cxxabi.h>

#include <cstdlib>

namespace KZPLAT {

std::string EvtArgument::typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  // The demangler allocates with malloc; freeing null is harmless.
  std::free(demangled);
  return name;
}

}  // namespace KZPLAT
