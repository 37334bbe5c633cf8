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
// Tables for eight bytes a step: table[0] is the byte-wise table, table[k]
// the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<uint32_t, 256>, 8> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFF];
    return table;
}
constexpr auto kCrcTables = make_crc_tables();
}  // namespace

uint32_t crc32(const unsigned char* data, size_t size) {
    const auto& t = kCrcTables;
    uint32_t c = 0xFFFFFFFFu;
    for (; size >= 8; data += 8, size -= 8) {
        uint32_t low = c ^ (data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
        c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; size != 0; ++data, --size) c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace grove::res
