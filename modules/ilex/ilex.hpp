// Module ilex: the steps its source files share.
#pragma once

#include <grove/grove.hpp>

#include "constants.hpp"

namespace ilex {

// ServingAdapter(_server).serve(*args, **keywords), `args` a tuple: how an
// entry's value and a replaced factory's result are made.
grove::Ref serve(const grove::Frame& f, PyObject* args, PyObject* keywords);

// The module global `name` as it is now, None when it is absent: state the
// module keeps for itself, read without a step of its own.
grove::Ref own_global(const grove::Frame& f, int name);

}  // namespace ilex
