// Arrays as the engine takes and returns them: plain views of the caller's
// memory in, owned buffers out. Nothing here knows the interpreter; the
// extension modules (src/module) turn numpy arrays into views and the
// buffers back into numpy arrays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>

namespace corrshift {

// A C-contiguous array of the caller's: its elements, its number of
// dimensions and the extent of the first two (the checks name the others
// only by their count) and its element count.
template <class T>
struct array_view {
    const T* data = nullptr;
    int64_t ndim = 1;
    int64_t shape[2] = {0, 0};
    int64_t size = 0;
};

using float_view = array_view<float>;
using int_view = array_view<int32_t>;

// A one-dimensional view of n elements.
template <class T>
array_view<T> vector_view(const T* data, int64_t n) {
    return {data, 1, {n, 0}, n};
}

// Element types of the results.
enum class element { float32, float64, int32, uint32 };

// Memory for one result array of `rows` x `cols` elements (cols < 0: a
// vector of `rows`), uninitialised: `owner` keeps it alive.
struct raw_buffer {
    void* data = nullptr;
    std::shared_ptr<void> owner;
};
using buffer_allocator = std::function<raw_buffer(element type, int64_t rows, int64_t cols)>;

// From the heap (the engine without Python).
raw_buffer heap_buffer(element type, int64_t rows, int64_t cols);

template <class T>
constexpr element element_of();
template <>
constexpr element element_of<float>() { return element::float32; }
template <>
constexpr element element_of<double>() { return element::float64; }
template <>
constexpr element element_of<int32_t>() { return element::int32; }
template <>
constexpr element element_of<uint32_t>() { return element::uint32; }

// One result array: its elements and what owns them (for the module, the
// numpy array it returns).
template <class T>
struct buffer {
    T* data = nullptr;
    int64_t size = 0;
    std::shared_ptr<void> owner;

    buffer() = default;
    buffer(const buffer_allocator& allocate, int64_t rows, int64_t cols = -1) : size(cols < 0 ? rows : rows * cols) {
        raw_buffer b = allocate(element_of<T>(), rows, cols);
        data = static_cast<T*>(b.data);
        owner = std::move(b.owner);
    }
    T* mutable_data() const { return data; }
};

}  // namespace corrshift
