// Memory that ends at an inaccessible page: a kernel that reads one byte past
// what it was given faults at once, in every build, where it would otherwise
// read a neighbour's bytes in silence.  Under AddressSanitizer the bytes before
// the placed data are poisoned as well, so reads below it are reported too.
#ifndef KESTRUNE_TESTS_GUARD_PAGE_H
#define KESTRUNE_TESTS_GUARD_PAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrune/nn.h"

namespace guard {

class Block {
public:
    // Room for up to `capacity` bytes in front of one PROT_NONE page.
    explicit Block(size_t capacity);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    bool ok() const { return base_ != nullptr; }
    size_t capacity() const { return room_; }

    // `bytes` bytes whose last one is the last before the guard page (nullptr
    // when they do not fit); earlier placements are given up.
    void* place(size_t bytes);

    template <typename T>
    T* place(size_t count)
    {
        return static_cast<T*>(place(count * sizeof(T)));
    }
    // A copy of `values` against the guard page.
    template <typename T>
    T* place(const std::vector<T>& values)
    {
        T* p = place<T>(values.size());
        if (p && !values.empty())
            std::memcpy(p, values.data(), values.size() * sizeof(T));
        return p;
    }

private:
    unsigned char* base_ = nullptr;  // the mapping
    size_t room_ = 0;                // accessible bytes before the guard page
    size_t mapped_ = 0;
};

// A tensor record over a Block: each assign() places the values against the
// guard page and gives the tensor that shape and type over them (borrowed).
class Tensor {
public:
    explicit Tensor(size_t capacity) : block_(capacity), t_(nn_tensor_init(nullptr, nullptr)) {}
    ~Tensor() { nn_tensor_release(t_); }
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;
    operator nn_tensor*() const { return t_; }

    // The placed values, nullptr when they do not fit or the shape is refused.
    template <typename T>
    T* assign(nn_type type, const std::vector<int32_t>& shape, const std::vector<T>& values)
    {
        T* p = block_.place(values);
        if (!p || !t_ ||
            nn_tensor_assign(t_, type, static_cast<int>(shape.size()), shape.data(), p) != 0)
            return nullptr;
        return p;
    }

private:
    Block block_;
    nn_tensor* t_;
};

}  // namespace guard

#endif
