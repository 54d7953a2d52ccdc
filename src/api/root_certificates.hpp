#pragma once

#include <string_view>

namespace vorn::http {

// The PEM bundle of public root certificate authorities compiled into the program, so that
// no certificate store of the machine is consulted at run time.
std::string_view root_certificates_pem();

}  // namespace vorn::http
