#include "views.hpp"

#include <cstddef>

namespace corrshift {

namespace {

size_t element_size(element type) {
    switch (type) {
        case element::float32:
            return sizeof(float);
        case element::float64:
            return sizeof(double);
        case element::int32:
            return sizeof(int32_t);
        case element::uint32:
            return sizeof(uint32_t);
    }
    return 1;
}

}  // namespace

raw_buffer heap_buffer(element type, int64_t rows, int64_t cols) {
    const int64_t count = cols < 0 ? rows : rows * cols;
    // At least one byte, so that an empty result has a pointer of its own.
    std::shared_ptr<unsigned char[]> memory(new unsigned char[static_cast<size_t>(count) * element_size(type) + 1]);
    return {memory.get(), memory};
}

}  // namespace corrshift
