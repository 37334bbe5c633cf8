// Module alder: the steps its source files share.
#pragma once

#include <grove/grove.hpp>

#include "constants.hpp"

namespace alder {

// The global function `name` called with `args`.
template <typename... A>
grove::Ref call_global(const grove::Frame& f, int name, A... args) {
    grove::Ref function = grove::load_global(f, name);
    return function ? grove::call(function, args...) : grove::Ref();
}

// print_info(<the text of the one-item tuple constant `message`>)
grove::Ref inform(const grove::Frame& f, int message);

}  // namespace alder
