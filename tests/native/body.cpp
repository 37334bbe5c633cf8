#include <grove/grove.hpp>

#include "constants.hpp"

namespace probe {
using namespace grove;
namespace {
const CodeSpec code_table[] = {
    {.first_line = 1, .last_line = 1, .flags = co::future_annotations, .name = K::module_code_name, .qualname = K::module_code_name},
};
int body(Frame& f) {
    CHECK(f.enter());
    f.line(1);
    return 0;
}
const ModuleDef module_def = {"grove_probe", K::source_file, code_table, 1, 0, body};
}  // namespace
}  // namespace probe

GROVE_DEFINE_MODULE(grove_probe, probe::module_def)
