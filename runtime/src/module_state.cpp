// The interpreter marks a module object whose exec slots ran and skips them
// when the module is reloaded; grove modules keep no state in the module
// object, and a reload must run the body again.
#include "internal.hpp"

#include "private.hpp"

#include <grove/ops.hpp>

#include <cstddef>

namespace grove::detail {

static_assert(offsetof(PyModuleObject, md_dict) == offsetof(ModuleHead, dict), "module layout");

void allow_exec_again(PyObject* module) noexcept {
    auto* m = reinterpret_cast<PyModuleObject*>(module);
    if (m->md_def != nullptr && m->md_def->m_size == 0 && m->md_state != nullptr) {
        PyMem_Free(m->md_state);
        m->md_state = nullptr;
    }
}

}  // namespace grove::detail
