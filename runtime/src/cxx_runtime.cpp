// The few pieces of the C++ runtime library that the modules use (the
// allocation operators and the error exits of the standard containers), so
// that loading a module does not load the C++ library.  The modules are
// built without exceptions: where the library would throw, the process
// ends with a message, as an exception nothing catches would end it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fatal(const char* what, const char* detail) noexcept {
    fprintf(stderr, "grove: %s%s%s\n", what, detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    fflush(stderr);
    abort();
}

void* allocate(size_t size) noexcept {
    void* p = malloc(size != 0 ? size : 1);
    if (p == nullptr) fatal("out of memory", nullptr);
    return p;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace std {

[[noreturn]] void __throw_bad_alloc() { fatal("out of memory", nullptr); }
[[noreturn]] void __throw_bad_array_new_length() { fatal("bad array length", nullptr); }
[[noreturn]] void __throw_length_error(const char* what) { fatal("length error", what); }
[[noreturn]] void __throw_logic_error(const char* what) { fatal("logic error", what); }
[[noreturn]] void __throw_out_of_range(const char* what) { fatal("out of range", what); }
[[noreturn]] void __throw_out_of_range_fmt(const char* what, ...) { fatal("out of range", what); }
[[noreturn]] void __throw_invalid_argument(const char* what) { fatal("invalid argument", what); }

}  // namespace std
