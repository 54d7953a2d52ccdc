#pragma once

// Links of the configured URL schemes that reached the program: from its own command line
// and from the command lines that later launches handed over.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/guarded.hpp"

namespace vorn::shell {

// The arguments that are URLs of one of `schemes` (compared without regard to case), in order.
std::vector<std::string> links_in_arguments(std::span<const std::string> arguments,
                                            std::span<const std::string> schemes);

class DeepLinks {
public:
    explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

    // Arguments without a link leave the current links as they are.
    void receive_arguments(std::span<const std::string> arguments);
    // None until some arguments carried a link; then the links of the latest that did.
    std::optional<std::vector<std::string>> current() const { return current_.get(); }

private:
    std::vector<std::string> schemes_;
    Guarded<std::optional<std::vector<std::string>>> current_;
};

}  // namespace vorn::shell
