// The interpreter marks a module object whose exec slots ran and skips them
// when the module is reloaded; grove modules keep no state in the module
// object, and a reload must run the body again.
#include "internal.hpp"

#include "private.hpp"

namespace grove::detail {

void allow_exec_again(PyObject* module) noexcept {
    auto* m = reinterpret_cast<PyModuleObject*>(module);
    if (m->md_def != nullptr && m->md_def->m_size == 0 && m->md_state != nullptr) {
        PyMem_Free(m->md_state);
        m->md_state = nullptr;
    }
}

}  // namespace grove::detail
