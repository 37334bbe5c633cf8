// The resource layer: the image that holds an address (dladdr), its
// resource directory, and the CRC32 the constants tables are checked with.
#include <grove/resource.hpp>

#include <dlfcn.h>

#include <array>

namespace grove::res {

Image image_of(const void* anchor, const Entry* directory) {
    Image image;
    Dl_info info{};
    if (dladdr(anchor, &info) != 0) {
        image.path = info.dli_fname;
        image.base = info.dli_fbase;
    }
    image.directory = directory;
    return image;
}

bool find(const Image& image, unsigned type, unsigned id, const unsigned char** data, size_t* size) {
    if (image.directory == nullptr) return false;
    for (const Entry* e = image.directory; e->type != 0; ++e) {
        if (e->type == type && e->id == id) {
            *data = e->data;
            *size = e->size;
            return true;
        }
    }
    return false;
}

namespace {
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();
}  // namespace

uint32_t crc32(const unsigned char* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace grove::res
