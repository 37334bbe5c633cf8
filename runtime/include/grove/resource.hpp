// Data resources of a module image: the small layer that stands in for the
// platform's resource lookup (find the image that holds an address, then a
// resource by type and id inside it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace grove::res {

inline constexpr unsigned kDataType = 10;    // raw data resources
inline constexpr unsigned kConstantsId = 3;  // a module's constants table

// One resource of an image.  A directory ends with an entry of type 0.
struct Entry {
    unsigned type;
    unsigned id;
    const unsigned char* data;
    size_t size;
};

// A packed constants table: its stored bytes (null when they live in the
// image's resource directory), their size, CRC32 and entry count, and the
// entries that hold tagged values (slices, builtins) to rebuild.
struct Blob {
    const char* name;
    const unsigned char* data;
    size_t size;
    uint32_t crc;
    int count;
    const int* tagged;
    int ntagged;
};

// A loaded image: its file path, load address and resource directory.
struct Image {
    const char* path = nullptr;
    const void* base = nullptr;
    const Entry* directory = nullptr;
};

// The image that holds `anchor` (an address of code or data inside it),
// whose resource directory is `directory` (each module's image links its
// own).
Image image_of(const void* anchor, const Entry* directory);

// Finds the resource (type, id) of an image; false when it has none.
bool find(const Image& image, unsigned type, unsigned id, const unsigned char** data, size_t* size);

// IEEE CRC32, bit-identical to zlib.crc32.
uint32_t crc32(const unsigned char* data, size_t size);

}  // namespace grove::res

extern "C" {
// Defined by the runtime's generated shared constants source.
extern const grove::res::Blob grove_shared_constants_blob;
}
