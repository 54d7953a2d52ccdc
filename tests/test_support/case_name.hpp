#pragma once

#include <string>
#include <string_view>

namespace vorn {

// A parameterised case's name made of its own words: test names may hold only letters, digits
// and "_", and a case without a name is listed as a dump of its bytes.
inline std::string case_name(std::string_view words) {
    std::string name;
    for (const char c : words) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (kept) {
            name.push_back(c);
        } else if (!name.empty() && name.back() != '_') {
            name.push_back('_');
        }
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "absent" : name;
}

}  // namespace vorn
