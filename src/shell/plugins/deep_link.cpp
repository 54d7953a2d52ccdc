/*
 * Picks out the command-line arguments that are links of a configured scheme and keeps the latest
 * batch. Each argument is tested against the schemes, and a batch with at least one link replaces
 * the stored one as a whole.
 */
#include "shell/plugins/deep_link.hpp"

#include <algorithm>
#include <cctype>

namespace vorn::shell {
namespace {

// The cast matters: a negative char passed to the isalnum family is undefined behaviour.
bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// "scheme:rest" with a scheme by the URL rules and something after the colon.
bool is_link_of(std::string_view argument, std::string_view scheme) {
    auto colon = argument.find(':');
    // Rejects "app", ":x" and "app:", so head below is never empty and front() is valid.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == argument.size()) return false;
    std::string_view head = argument.substr(0, colon);
    if (std::isalpha(static_cast<unsigned char>(head.front())) == 0 ||
        !std::ranges::all_of(head, is_scheme_char))
        return false;
    return iequals(head, scheme);
}

}  // namespace

std::vector<std::string> links_in_arguments(std::span<const std::string> arguments,
                                            std::span<const std::string> schemes) {
    std::vector<std::string> links;
    for (const std::string& argument : arguments) {
        // An argument is added once even if several schemes match it.
        if (std::ranges::any_of(schemes,
                                [&](const std::string& s) { return is_link_of(argument, s); }))
            links.push_back(argument);
    }
    return links;
}

void DeepLinks::receive_arguments(std::span<const std::string> arguments) {
    auto links = links_in_arguments(arguments, schemes_);
    if (!links.empty()) current_.set(std::move(links));
}

}  // namespace vorn::shell
