// Resize and the reductions never read outside their input: the input placed
// against an inaccessible page (guard_page.h) for a sweep of small shapes,
// the output in front of another; results against a reference loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "guard_page.h"
#include "kestrune/nn.h"

namespace {

using guard::Tensor;

// Output rows (or columns) for an input extent: the same, one or two more,
// or twice as many.
int32_t grown(int32_t extent, int which)
{
    // Indices 0 to 2 add that many to the extent and 3 doubles it; for an extent of 5 they give 5,
    // 6, 7 and 10.
    return which == 3 ? 2 * extent : extent + which;
}

// The source row of output row o by the operator's rule: o / (out / in) in
// single precision, truncated, clamped to the input.
int32_t source(int32_t o, int32_t out, int32_t in)
{
    // The scale is out / in, and the row is truncated toward zero. For o = 6, out = 7 and in = 5,
    // the scale is 1.4, so 6 / 1.4 = 4.28 and the source row is 4. The clamp keeps the result
    // inside 0..in-1.
    const int32_t s = (int32_t)((float)o / ((float)out / (float)in));
    return s < 0 ? 0 : s > in - 1 ? in - 1 : s;
}

template <typename T>
int64_t resize_sweep(nn_type type)
{
    // Both buffers are sized for the largest case of the sweep: a 9x9x33 input, and an output
    // doubled to 18x18x33.
    Tensor in(9 * 9 * 33 * sizeof(T)), out(18 * 18 * 33 * sizeof(T));
    // Each element type gets its own seed, so every type sweeps different values.
    std::mt19937 rng(11 + (int)type);
    std::uniform_int_distribution<int> d(0, 250);
    int64_t cases = 0;
    int turn = 0;
    for (int32_t ih = 1; ih <= 9; ++ih)
        for (int32_t iw = 1; iw <= 9; ++iw)
            for (int32_t ch = 1; ch <= 33; ++ch)
                {
                    // turn picks the height rule from turn % 4 and the width rule from (turn / 4)
                    // % 4. Over any 16 consecutive cases, all 16 pairs of growth rules appear.
                    ++turn;
                    const int32_t oh = grown(ih, turn % 4), ow = grown(iw, (turn / 4) % 4);
                    std::vector<T> values((size_t)ih * iw * ch);
                    for (auto& v : values)
                        v = (T)d(rng);
                    const T* x = in.assign<T>(type, {1, ih, iw, ch}, values);
                    // The output is refilled with zeros every case, so no values carry over from
                    // the previous shape.
                    T* y = out.assign<T>(type, {1, oh, ow, ch}, std::vector<T>((size_t)oh * ow * ch));
                    EXPECT_TRUE(x && y);
                    // If a placement fails, the sweep stops and returns the number of cases run so
                    // far.
                    if (!x || !y)
                        return cases;
                    EXPECT_EQ(nn_resize(out, in, 0, 0), 0);
                    ++cases;
                    for (int32_t oy = 0; oy < oh; ++oy)
                        for (int32_t ox = 0; ox < ow; ++ox) {
                            // Both the expected and the actual element are indexed as NHWC with
                            // batch 1: (row * width + column) * channels.
                            const T* want =
                                x + ((size_t)source(oy, oh, ih) * iw + source(ox, ow, iw)) * ch;
                            const T* got = y + ((size_t)oy * ow + ox) * ch;
                            for (int32_t c = 0; c < ch; ++c)
                                if (got[c] != want[c]) {
                                    ADD_FAILURE() << "type " << type << " " << ih << "x" << iw << "x"
                                                  << ch << " to " << oh << "x" << ow << " at " << oy
                                                  << "," << ox << "," << c;
                                    // The sweep returns at the first mismatch, so one fault
                                    // reports one failure and not thousands.
                                    return cases;
                                }
                        }
                }
    return cases;
}

TEST(ResizeEdges, EveryTypeAgainstTheGuardPage)
{
    // If no case fails early, each type adds 9 * 9 * 33 = 2673 cases to the total.
    int64_t n = resize_sweep<uint8_t>(NN_TYPE_U8);
    n += resize_sweep<int8_t>(NN_TYPE_I8);
    n += resize_sweep<float>(NN_TYPE_F32);
    n += resize_sweep<int32_t>(NN_TYPE_I32);
    printf("resize cases: %lld\n", (long long)n);
}

// The five reductions of every run of consecutive axes (and of all axes) of
// inputs of one to four dimensions with extents 1 to 4 and 1 to 9 in the
// last; the output holds exactly outer * inner values.
TEST(ReduceEdges, EveryReductionAgainstTheGuardPage)
{
    using Reduce = int (*)(nn_tensor*, nn_tensor*, int, const int32_t*);
    // The operators are listed in the same order as the reference values in want, so op indexes
    // both arrays.
    const Reduce ops[5] = {nn_reduce_sum, nn_reduce_min, nn_reduce_max, nn_reduce_mean,
                           nn_reduce_product};
    // Each buffer holds 4 * 4 * 4 * 9 floats, which covers the largest input. With c limited to 3,
    // that input is 4 * 4 * 3 * 9 = 432 floats.
    Tensor in(4 * 4 * 4 * 9 * 4), out(4 * 4 * 4 * 9 * 4);
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> d(0.5f, 1.5f);
    // About 30% of the values are negative, which varies the sign of min and of the product.
    // Magnitudes of 0.5 to 1.5 keep the product of up to 432 terms within float range.
    std::bernoulli_distribution sign(0.3);
    int64_t cases = 0;
    for (int dims = 1; dims <= 4; ++dims)
        for (int32_t a = 1; a <= 4; ++a)
            for (int32_t b = 1; b <= (dims > 1 ? 4 : 1); ++b)
                for (int32_t c = 1; c <= (dims > 2 ? 3 : 1); ++c)
                    for (int32_t last = 1; last <= (dims > 3 ? 9 : 1); ++last) {
                        const int32_t all[4] = {a, b, c, last};
                        const std::vector<int32_t> shape(all, all + dims);
                        size_t volume = 1;
                        for (int32_t e : shape)
                            volume *= (size_t)e;
                        std::vector<float> values(volume);
                        for (auto& v : values)
                            v = sign(rng) ? -d(rng) : d(rng);
                        // first..end-1 reduced; first == dims names a trailing 1
                        for (int first = 0; first <= dims && first <= 3; ++first)
                            for (int end = first + 1; end <= dims + 1 && end <= 4; ++end)
                                for (int op = 0; op < 5; ++op) {
                                    int32_t axes[4];
                                    for (int k = first; k < end; ++k)
                                        axes[k - first] = k;
                                    // The shape is split into outer, reduced and inner parts. For
                                    // shape {2,3,4} with first 1 and end 2, outer is 2, reduce is
                                    // 3 and inner is 4, so the output holds 8 values. When first
                                    // equals dims, no extent falls in the reduced part, so reduce
                                    // stays 1 and the output equals the input.
                                    int64_t outer = 1, reduce = 1, inner = 1;
                                    for (int k = 0; k < dims; ++k)
                                        (k < first ? outer : k < end ? reduce : inner) *= shape[(size_t)k];
                                    // The result is checked as one flat axis of outer * inner
                                    // values, whatever the input rank.
                                    const int32_t out_shape[1] = {(int32_t)(outer * inner)};
                                    const float* x = in.assign<float>(NN_TYPE_F32, shape, values);
                                    float* y = out.assign<float>(
                                        NN_TYPE_F32, {out_shape[0]},
                                        std::vector<float>((size_t)out_shape[0], 0.0f));
                                    ASSERT_TRUE(x && y);
                                    ASSERT_EQ(ops[op](out, in, end - first, axes), 0);
                                    ++cases;
                                    for (int64_t o = 0; o < outer; ++o)
                                        for (int64_t i = 0; i < inner; ++i) {
                                            // The infinities start min and max as identities, so
                                            // the first value always replaces them.
                                            double sum = 0.0, prod = 1.0, lo = INFINITY, hi = -INFINITY;
                                            for (int64_t r = 0; r < reduce; ++r) {
                                                // Element r of the reduced run for outer index o and
                                                // inner index i sits at (o * reduce + r) * inner +
                                                // i.
                                                const double v = x[(o * reduce + r) * inner + i];
                                                sum += v;
                                                prod *= v;
                                                lo = std::fmin(lo, v);
                                                hi = std::fmax(hi, v);
                                            }
                                            const double want[5] = {sum, lo, hi, sum / (double)reduce, prod};
                                            const double got = y[o * inner + i];
                                            // The tolerance grows with the size of the result and
                                            // with the number of values reduced. For reduce 9 and
                                            // a want of 2, it is 1e-5 * 12 = 1.2e-4.
                                            ASSERT_NEAR(got, want[op], 1e-5 * (1.0 + std::fabs(want[op]) + (double)reduce))
                                                << "op " << op << " dims " << dims << " axes " << first
                                                << ".." << end - 1 << " at " << o << "," << i;
                                        }
                                }
                    }
    printf("reduction cases: %lld\n", (long long)cases);
}

}  // namespace
