// Quantisation: parameters, quantize/dequantize of buffers and tensors, the
// inner kernels at every tail length, and requantize.  The suite also runs
// with three OpenMP threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernels/quantize_x86.h"
#include "tensor/quant_kernels.h"
#include "tensor_ops_fixture.h"
#include "wide_bodies.h"
#include "working_threads.h"

namespace {

using testfx::Capture;
using testfx::Tensor;

// Quiet NaN and infinity feed the cases where NaN must store the zero point and infinities must
// saturate to the type's ends.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Whether `elements` floats are work enough for the whole team (two grains
// of bytes on the float side): then every thread of the team takes rows.
bool TeamSized(int64_t elements)
{
    // The element count is turned into bytes on the float side (4 per float) and compared with two
    // grains. Below that, the team-size check after a call is skipped, because the call may run on
    // the calling thread alone.
    return elements * 4 >= 2 * NN_GRAIN_BYTES;
}

// Independent reference: exact half-away-from-zero rounding in double, then
// saturation of the integer.
int64_t RefLevel(double x, int32_t zero, double scale, int64_t lo, int64_t hi)
{
    // The quotient is taken in double. A zero scale makes 0/0 NaN and 1/0 infinite, so the "u8
    // zero scale" case gives 7, then 255, then 0.
    double q = x / scale;
    // A NaN quotient stores the zero point, clamped into the type. Zero point 300 on u8 becomes
    // 255, as in "u8 nan clamps zero".
    if (std::isnan(q))
        return std::min(std::max<int64_t>(zero, lo), hi);
    // Halves round away from zero on both sides: 2.5 gives 3, -0.5 gives -1 and -1.5 gives -2.
    double r = q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5);
    // Infinities and huge quotients saturate here, before the cast to int64 (which would be
    // undefined for them). Any real level past these bounds is far outside every tested type.
    if (r > 1e12)
        return hi;
    if (r < -1e12)
        return lo;
    // The zero point is added in int64, so a zero near the int32 limits cannot overflow before the
    // clamp.
    int64_t v = (int64_t)r + zero;
    return std::min(std::max(v, lo), hi);
}

// ---- parameters --------------------------------------------------------------

TEST(QuantParams, NullTensorAnswers)
{
    // The count starts at 77 so that a getter given a null tensor can be seen to leave it
    // unwritten.
    size_t count = 77;
    EXPECT_EQ(nn_tensor_axis(nullptr), 0);
    EXPECT_EQ(nn_tensor_zeros(nullptr, &count), nullptr);
    EXPECT_EQ(nn_tensor_scales(nullptr, &count), nullptr);
    EXPECT_EQ(count, 77u);
    // Setters on a null tensor return nothing; they only have to return without touching memory.
    nn_tensor_set_axis(nullptr, 2);
    nn_tensor_set_zeros(nullptr, 1, nullptr, 1);
    nn_tensor_set_scales(nullptr, 1, nullptr, 1);
    float v = 0;
    // Both buffer functions reject a null tensor with NN_ERROR_INVALID_PARAMETER before looking at
    // the buffer.
    EXPECT_EQ(nn_tensor_quantize_buffer(nullptr, 1, &v, 1), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_dequantize_buffer(nullptr, 1, &v), NN_ERROR_INVALID_PARAMETER);
    // A real tensor on the other side makes each null argument the only fault in its call.
    Tensor t(NN_TYPE_U8, {1});
    EXPECT_EQ(nn_tensor_quantize(nullptr, t, 1), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_quantize(t, nullptr, 1), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_dequantize(nullptr, t), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_dequantize(t, nullptr), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_requantize(nullptr, t), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_requantize(t, nullptr), NN_ERROR_INVALID_PARAMETER);
}

TEST(QuantParams, StoreReplaceAndHandOut)
{
    Tensor t(NN_TYPE_I8, {2, 3});
    int32_t borrowed[3] = {1, 2, 3};
    // Flag 0 borrows: the tensor keeps the caller's pointer and hands that same pointer back. The
    // release leaves this array alone.
    nn_tensor_set_zeros(t, 3, borrowed, 0);
    size_t count = 0;
    EXPECT_EQ(nn_tensor_zeros(t, &count), borrowed);
    EXPECT_EQ(count, 3u);
    // The count out-pointer may be null; the array is still returned.
    EXPECT_EQ(nn_tensor_zeros(t, nullptr), borrowed);

    // An owned array replaced by another is freed (the leak checker sees it).
    float* owned = (float*)malloc(2 * sizeof(float));
    owned[0] = 0.5f;
    owned[1] = 0.25f;
    // Any non-zero ownership flag is stored as 1 in owns_scales.
    nn_tensor_set_scales(t, 2, owned, 7);  // any non-zero value owns
    EXPECT_EQ(t->owns_scales, 1);
    // Handing back the array the tensor already owns keeps it alive.
    nn_tensor_set_scales(t, 2, owned, 1);
    // Reading the second scale after the self-assignment shows the owned array was not freed by
    // being set again.
    EXPECT_EQ(nn_tensor_scales(t, &count)[1], 0.25f);
    float* other = (float*)malloc(sizeof(float));
    other[0] = 2.0f;
    nn_tensor_set_scales(t, 1, other, 1);  // frees `owned`
    // The axis round-trips through set and get unchanged.
    nn_tensor_set_axis(t, 1);
    EXPECT_EQ(nn_tensor_axis(t), 1);

    nn_quant_params p;
    // One call gathers counts, pointers, element size and type. Element size 1 follows from
    // NN_TYPE_I8.
    nn_tensor_quant_params(t, &p);
    EXPECT_EQ(p.zeros_count, 3u);
    EXPECT_EQ(p.zeros, borrowed);
    EXPECT_EQ(p.scales_count, 1u);
    EXPECT_EQ(p.scales, other);
    EXPECT_EQ(p.element_size, 1u);
    EXPECT_EQ(p.type, (uint32_t)NN_TYPE_I8);
    // A null output struct must be tolerated.
    nn_tensor_quant_params(t, nullptr);
    // release frees `other` and leaves `borrowed` alone
}

// ---- quantize ----------------------------------------------------------------

struct QuantizeCase {
    const char* name;
    nn_type type;
    int32_t zero;
    float scale;
    std::vector<float> in;
    // Expected levels are plain ints, so one table serves both u8 and i8 outputs.
    std::vector<int> out;
};

TEST(Quantize, PerTensorValues)
{
    // Traces for the first two cases (zero 128, scale 0.5): 0.25/0.5 = 0.5 rounds to 1, giving
    // 129; 63.5 gives 127+128, saturating at 255; -0.25 gives -0.5, rounding to -1, so 127; -0.75
    // gives -1.5, rounding to -2, so 126. In "i8 saturates", 127.6 rounds to 128 and stores 127.
    const QuantizeCase cases[] = {
        {"u8 halves round away", NN_TYPE_U8, 128, 0.5f, {-64.0f, 0.0f, 0.25f, 63.5f, 100.0f},
         {0, 128, 129, 255, 255}},
        {"u8 negative half", NN_TYPE_U8, 128, 0.5f, {-0.25f, -0.75f}, {127, 126}},
        {"i8 saturates", NN_TYPE_I8, 0, 1.0f, {-200.0f, 127.6f, -0.5f, 0.5f}, {-128, 127, -1, 1}},
        {"i8 nan stores zero", NN_TYPE_I8, -3, 1.0f, {kNaN, kInf, -kInf}, {-3, 127, -128}},
        {"u8 nan clamps zero", NN_TYPE_U8, 300, 1.0f, {kNaN}, {255}},
        {"u8 huge values", NN_TYPE_U8, 0, 1e-30f, {1e30f, -1e30f}, {255, 0}},
        {"u8 zero scale", NN_TYPE_U8, 7, 0.0f, {0.0f, 1.0f, -1.0f}, {7, 255, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tensor t(c.type, {(int32_t)c.in.size()});
        t.quant({c.zero}, {c.scale});
        // The count is the whole buffer, equal to the tensor's volume.
        ASSERT_EQ(nn_tensor_quantize_buffer(t, c.in.size(), c.in.data(), 1), 0);
        for (size_t i = 0; i < c.in.size(); ++i) {
            int got = c.type == NN_TYPE_U8 ? t.data<uint8_t>()[i] : t.data<int8_t>()[i];
            EXPECT_EQ(got, c.out[i]) << "element " << i;
        }
        // The call maps the tensor only for its own duration and leaves it unmapped.
        EXPECT_EQ(nn_tensor_mapped(t), 0);
    }
}

// Each 4.0 converts per parameter: scale 1 with zero 0 gives 4; scale 0.5 with zero 10 gives 8+10
// = 18; scale 2 with zero -10 gives 2-10 = -8.
TEST(Quantize, PerChannelUsesParameterJOfEveryRow)
{
    // [1, 2, 2, 3], axis 3: each innermost group uses parameters 0, 1, 2.
    Tensor t(NN_TYPE_I8, {1, 2, 2, 3});
    t.quant({0, 10, -10}, {1.0f, 0.5f, 2.0f}, 3);
    std::vector<float> in(12, 4.0f);
    ASSERT_EQ(nn_tensor_quantize_buffer(t, in.size(), in.data(), 3), 0);
    for (int i = 0; i < 12; ++i) {
        const int expected[3] = {4, 18, -8};
        EXPECT_EQ(t.data<int8_t>()[i], expected[i % 3]) << i;
    }

    // Axis naming the dimension before the last: still parameter j of each row.
    Tensor u(NN_TYPE_U8, {1, 1, 3, 2});
    // Axis 2 of [1,1,3,2] has size 3, matching the three pairs. Yet the result walks rows of three
    // pairs over the flat buffer: 1, 101, 201, then again, rather than one pair per axis index.
    u.quant({0, 100, 200}, {1.0f, 1.0f, 1.0f}, 2);
    std::vector<float> ones(6, 1.0f);
    ASSERT_EQ(nn_tensor_quantize_buffer(u, ones.size(), ones.data(), 1), 0);
    EXPECT_EQ(u.get<uint8_t>(), (std::vector<uint8_t>{1, 101, 201, 1, 101, 201}));
}

TEST(Quantize, LargeBuffersMatchTheReference)
{
    // Sizes that leave every thread of a team of 1-4 a different share; the
    // last is ten work grains, for the whole team.
    for (int n : {1, 15, 16, 17, 33, 1000, 4099, 40961}) {
        SCOPED_TRACE(n);
        // (i*37 % 601) - 300 lies in [-300, 300]. Multiplied by 0.25, every input is an exact
        // quarter step.
        std::vector<float> in(n);
        for (int i = 0; i < n; ++i)
            in[i] = (float)((i * 37 % 601) - 300) * 0.25f;  // exact in float
        Tensor u(NN_TYPE_U8, {n}), s(NN_TYPE_I8, {n});
        // u8 at scale 0.5 doubles the inputs to about ±600 around 100, and i8 at scale 0.25
        // quadruples them around -20. Both saturate at both ends for the larger sizes.
        u.quant({100}, {0.5f});
        s.quant({-20}, {0.25f});
        // The team counts the threads that do work during the following calls. The count is
        // compared with the maximum only for team-sized buffers.
        testfx::WorkingThreads team;
        ASSERT_EQ(nn_tensor_quantize_buffer(u, in.size(), in.data(), 1), 0);
        ASSERT_EQ(nn_tensor_quantize_buffer(s, in.size(), in.data(), 1), 0);
        if (TeamSized(n)) {
            EXPECT_EQ(team.count(), omp_get_max_threads());
        }
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(u.data<uint8_t>()[i], RefLevel(in[i], 100, 0.5, 0, 255)) << i;
            ASSERT_EQ(s.data<int8_t>()[i], RefLevel(in[i], -20, 0.25, -128, 127)) << i;
        }
    }
    // Per-channel rows over threads (1001 rows: four work grains).
    const int c = 17;
    std::vector<int32_t> zeros(c);
    std::vector<float> scales(c);
    for (int j = 0; j < c; ++j) {
        zeros[j] = j * 3 - 20;
        scales[j] = j % 2 ? 0.5f : 0.25f;
    }
    // 101 rows make 1717 elements and 1001 rows make 17017, so one size stays below the team
    // threshold and one is meant to reach it.
    for (int rows : {101, 1001}) {
        SCOPED_TRACE(rows);
        Tensor t(NN_TYPE_I8, {1, 1, rows, c});
        t.quant(zeros, scales, 3);
        std::vector<float> in(rows * c);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (float)((int)(i * 13 % 257) - 128) * 0.25f;
        testfx::WorkingThreads team;
        ASSERT_EQ(nn_tensor_quantize_buffer(t, in.size(), in.data(), 1), 0);
        if (TeamSized(rows * c)) {
            EXPECT_EQ(team.count(), omp_get_max_threads());
        }
        // The channel axis is last, so element i uses pair i % c.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(t.data<int8_t>()[i], RefLevel(in[i], zeros[i % c], scales[i % c], -128, 127))
                << i;
    }
}

// ---- shared checks of the buffer functions ------------------------------------

enum Fn { Q, D };

struct CheckCase {
    const char* name;
    Fn fn;
    nn_type type;
    std::vector<int32_t> shape;
    // An empty vector leaves that parameter unset, which drives the "missing zeros"/"missing
    // scales" cases.
    std::vector<int32_t> zeros;  // empty: none set
    std::vector<float> scales;
    int axis;
    // A zero count is replaced by the tensor volume below; a non-zero count (3 of 4) is the
    // short-buffer case.
    size_t count;  // 0: the volume
    int expected;
    // Errors that print must match stderr byte for byte, "\r\n" included. An empty string means
    // nothing at all is printed.
    const char* message;  // exact stderr text
};

// The table fixes the order of checks. A short buffer fails first and silently. Missing zeros are
// reported before missing scales, as "neither" shows. One pair is accepted with the axis at dims-1
// or dims-2 but gives 5 elsewhere. Two pairs on axis 0 over a last dimension of 3 are rejected
// only by quantize. Quantize writes only 8-bit types; dequantize rejects I16 and accepts U32.
TEST(QuantizeBuffer, ChecksInOrderWithMessages)
{
    const CheckCase cases[] = {
        {"short buffer", Q, NN_TYPE_U8, {4}, {0}, {1}, 0, 3, 8, ""},
        {"short buffer d", D, NN_TYPE_U8, {4}, {0}, {1}, 0, 3, 8, ""},
        {"zeros no scales", Q, NN_TYPE_U8, {4}, {0}, {}, 0, 0, 14,
         "[ERROR] nn_tensor_quantize_buffer: tensor missing scales\r\n"},
        {"zeros no scales d", D, NN_TYPE_U8, {4}, {0}, {}, 0, 0, 14,
         "[ERROR] nn_tensor_dequantize_buffer: tensor missing scales\r\n"},
        {"neither", Q, NN_TYPE_U8, {4}, {}, {}, 0, 0, 14,
         "[ERROR] nn_tensor_quantize_buffer: tensor missing zeros\r\n"},
        {"scales no zeros", D, NN_TYPE_U8, {4}, {}, {1}, 0, 0, 14,
         "[ERROR] nn_tensor_dequantize_buffer: tensor missing zeros\r\n"},
        {"counts differ", Q, NN_TYPE_U8, {1, 1, 1, 3}, {0, 0}, {1, 1, 1}, 0, 0, 23, ""},
        {"counts differ d", D, NN_TYPE_U8, {1, 1, 1, 3}, {0, 0}, {1, 1, 1}, 0, 0, 23, ""},
        {"per-tensor axis 1 of 4", Q, NN_TYPE_U8, {1, 2, 2, 3}, {0}, {1}, 1, 0, 5,
         "[ERROR] nn_tensor_quantize_buffer: currently unsupported axis 1\r\n"},
        {"per-tensor axis 1 of 4 d", D, NN_TYPE_U8, {1, 2, 2, 3}, {0}, {1}, 1, 0, 5,
         "[ERROR] nn_tensor_dequantize_buffer: currently unsupported axis 1\r\n"},
        {"per-tensor axis dims-1", Q, NN_TYPE_U8, {1, 2, 2, 3}, {0}, {1}, 3, 0, 0, ""},
        {"per-tensor axis dims-2", D, NN_TYPE_U8, {2, 2, 3}, {0}, {1}, 1, 0, 0, ""},
        {"axis 0 count not shape[3]", Q, NN_TYPE_U8, {1, 1, 2, 3}, {0, 0}, {1, 1}, 0, 0, 23, ""},
        {"axis 0 count not shape[3] d", D, NN_TYPE_U8, {1, 1, 2, 3}, {0, 0}, {1, 1}, 0, 0, 0, ""},
        {"axis 1 count shape[1]", Q, NN_TYPE_U8, {1, 2, 2, 3}, {0, 0}, {1, 1}, 1, 0, 5,
         "[ERROR] nn_tensor_quantize_buffer: currently unsupported axis 1\r\n"},
        {"axis 1 count shape[1] d", D, NN_TYPE_U8, {1, 2, 2, 3}, {0, 0}, {1, 1}, 1, 0, 5,
         "[ERROR] nn_tensor_dequantize_buffer: currently unsupported axis 1\r\n"},
        {"axis 1 other count", Q, NN_TYPE_U8, {1, 2, 2, 3}, {0, 0, 0}, {1, 1, 1}, 1, 0, 23, ""},
        {"axis 1 other count d", D, NN_TYPE_U8, {1, 2, 2, 3}, {0, 0, 0}, {1, 1, 1}, 1, 0, 23,
         "[ERROR] nn_tensor_dequantize_buffer: quant invalid n_zeros!= shape[axis] \r\n"},
        {"axis beyond dims", Q, NN_TYPE_U8, {2, 3}, {0, 0, 0}, {1, 1, 1}, 2, 0, 23, ""},
        {"axis beyond dims d", D, NN_TYPE_U8, {2, 3}, {0, 0, 0}, {1, 1, 1}, 2, 0, 23,
         "[ERROR] nn_tensor_dequantize_buffer: quant invalid axis \r\n"},
        {"quantize into i32", Q, NN_TYPE_I32, {4}, {0}, {1}, 0, 0, 16, ""},
        {"quantize into f32", Q, NN_TYPE_F32, {4}, {0}, {1}, 0, 0, 16, ""},
        {"dequantize i16", D, NN_TYPE_I16, {4}, {0}, {1}, 0, 0, 16, ""},
        {"dequantize u32 ok", D, NN_TYPE_U32, {4}, {0}, {1}, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tensor t(c.type, c.shape);
        // Filling the tensor with 0x5A lets a failed call be caught writing into it.
        memset(t->data, 0x5A, nn_tensor_size(t));
        t.quant(c.zeros, c.scales, c.axis);
        const size_t vol = (size_t)nn_tensor_volume(t);
        std::vector<float> buf(vol, 0.0f);
        const std::vector<float> before = buf;
        // A zero count in the table means the tensor volume.
        const size_t count = c.count ? c.count : vol;
        int rc = -1;
        // Capture runs the call and collects what it printed into o.err and o.out.
        auto o = Capture([&] {
            rc = c.fn == Q ? nn_tensor_quantize_buffer(t, count, buf.data(), 1)
                           : nn_tensor_dequantize_buffer(t, count, buf.data());
        });
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(o.err, c.message);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(nn_tensor_mapped(t), 0);
        // On any failure, dequantize must leave the float buffer as it was. Neither direction may
        // change a tensor byte.
        if (rc != 0) {
            if (c.fn == D) {
                EXPECT_EQ(buf, before);
            }
            for (size_t i = 0; i < nn_tensor_size(t); ++i)
                ASSERT_EQ(t.data<uint8_t>()[i], 0x5A);
        }
    }
    Tensor t(NN_TYPE_U8, {2});
    t.quant({0}, {1});
    // With a valid tensor and parameters, a null float buffer alone still gives
    // NN_ERROR_INVALID_PARAMETER.
    EXPECT_EQ(nn_tensor_quantize_buffer(t, 2, nullptr, 1), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_dequantize_buffer(t, 2, nullptr), NN_ERROR_INVALID_PARAMETER);
}

TEST(QuantizeBuffer, UnmappableTensorGives14)
{
    Tensor t;  // no memory
    int32_t shape[1] = {4};
    // Assigning with a null data pointer gives the tensor a shape but no memory. The calls pass
    // the parameter checks and fail when mapping, with NN_ERROR_TENSOR_NO_DATA.
    ASSERT_EQ(nn_tensor_assign(t, NN_TYPE_U8, 1, shape, nullptr), 0);
    t.quant({0}, {1});
    std::vector<float> buf(4);
    EXPECT_EQ(nn_tensor_quantize_buffer(t, 4, buf.data(), 1), NN_ERROR_TENSOR_NO_DATA);
    EXPECT_EQ(nn_tensor_dequantize_buffer(t, 4, buf.data()), NN_ERROR_TENSOR_NO_DATA);
}

// ---- dequantize --------------------------------------------------------------

TEST(Dequantize, EveryTypePerTensorAndPerChannel)
{
    struct Case {
        const char* name;
        nn_type type;
        // int64 holds both the u32 values above INT32_MAX and negative i32 values.
        std::vector<int64_t> q;
        std::vector<int32_t> zeros;
        std::vector<float> scales;
        std::vector<float> expected;
    };
    // Traces: i8 with zero -1 gives (-128+1)*0.25 = -31.75, then 0.25 and 32. i32 with zero 10
    // gives (-1000-10)*0.5 = -505. For u32, 4000000000+5 rounds to float 4000000000, and 3+5 = 8.
    // In "u8 per channel", rows of three give 10*1, 0*2, -10*4, then 20, 10*2, 0.
    const Case cases[] = {
        {"u8", NN_TYPE_U8, {0, 128, 255}, {128}, {0.5f}, {-64.0f, 0.0f, 63.5f}},
        {"i8", NN_TYPE_I8, {-128, 0, 127}, {-1}, {0.25f}, {-31.75f, 0.25f, 32.0f}},
        {"i32", NN_TYPE_I32, {-1000, 0, 1000}, {10}, {0.5f}, {-505.0f, -5.0f, 495.0f}},
        // The difference wraps: INT32_MIN - 1 is INT32_MAX.
        {"i32 wraps", NN_TYPE_I32, {INT32_MIN}, {1}, {1.0f}, {2147483648.0f}},
        {"u32 unsigned value", NN_TYPE_U32, {4000000000LL, 3}, {-5}, {1.0f}, {4000000000.0f, 8.0f}},
        {"u8 per channel", NN_TYPE_U8, {10, 10, 10, 20, 20, 20}, {0, 10, 20}, {1.0f, 2.0f, 4.0f},
         {10.0f, 0.0f, -40.0f, 20.0f, 20.0f, 0.0f}},
        {"i32 per channel", NN_TYPE_I32, {1, 2, 3, 4}, {1, 2}, {2.0f, 3.0f}, {0.0f, 0.0f, 4.0f, 6.0f}},
        {"u32 per channel", NN_TYPE_U32, {1, 2, 3, 4}, {1, 2}, {2.0f, 3.0f}, {0.0f, 0.0f, 4.0f, 6.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = (int)c.q.size();
        const int cc = (int)c.zeros.size();
        // Pairs sit on the innermost dimension, so rows have exactly one pair per element.
        Tensor t(c.type, {1, 1, n / cc, cc});
        for (int i = 0; i < n; ++i) {
            switch (c.type) {
            case NN_TYPE_U8: t.data<uint8_t>()[i] = (uint8_t)c.q[i]; break;
            case NN_TYPE_I8: t.data<int8_t>()[i] = (int8_t)c.q[i]; break;
            case NN_TYPE_I32: t.data<int32_t>()[i] = (int32_t)c.q[i]; break;
            // The default branch is reached only by the u32 cases.
            default: t.data<uint32_t>()[i] = (uint32_t)c.q[i]; break;
            }
        }
        // Axis 3 is set only when there is more than one pair; single pairs use axis 0.
        t.quant(c.zeros, c.scales, cc > 1 ? 3 : 0);
        // Prefilling with -1 exposes any element the call left unwritten.
        std::vector<float> out(n, -1.0f);
        ASSERT_EQ(nn_tensor_dequantize_buffer(t, out.size(), out.data()), 0);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Dequantize, RemainderOfAShortRowIsLeftUnwritten)
{
    // Axis 0 with two pairs over a row of 5: two rows of 2, element 4 untouched.
    Tensor t(NN_TYPE_U8, {1, 1, 1, 5});
    t.set<uint8_t>({1, 2, 3, 4, 5});
    // Two pairs over a row of 5 give two whole rows of 2: 1*1, (2-1)*10, 3*1, (4-1)*10. The fifth
    // element keeps its -7.
    t.quant({0, 1}, {1.0f, 10.0f});
    std::vector<float> out(5, -7.0f);
    ASSERT_EQ(nn_tensor_dequantize_buffer(t, out.size(), out.data()), 0);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 10.0f, 3.0f, 30.0f, -7.0f}));
}

TEST(Dequantize, ZeroCountWorksAsOnePair)
{
    Tensor t(NN_TYPE_U8, {3});
    t.set<uint8_t>({5, 6, 7});
    int32_t zero = 5;
    float scale = 2.0f;
    // Counts of 0 with borrowed single values still act as one pair: (5-5)*2 = 0, 2, 4.
    nn_tensor_set_zeros(t, 0, &zero, 0);
    nn_tensor_set_scales(t, 0, &scale, 0);
    std::vector<float> out(3);
    ASSERT_EQ(nn_tensor_dequantize_buffer(t, out.size(), out.data()), 0);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 2.0f, 4.0f}));
}

TEST(Dequantize, LargeTensorsOverThreads)
{
    // The same raw bytes serve both types; i8 reads them as signed.
    for (nn_type type : {NN_TYPE_U8, NN_TYPE_I8}) {
        for (int n : {33, 1000, 4099, 40961}) {
            SCOPED_TRACE(n);
            Tensor t(type, {n});
            for (int i = 0; i < n; ++i)
                t.data<uint8_t>()[i] = (uint8_t)(i * 7);
            t.quant({3}, {0.125f});
            std::vector<float> out(n);
            testfx::WorkingThreads team;
            ASSERT_EQ(nn_tensor_dequantize_buffer(t, out.size(), out.data()), 0);
            if (TeamSized(n)) {
                EXPECT_EQ(team.count(), omp_get_max_threads());
            }
            for (int i = 0; i < n; ++i) {
                // The expected value is the product in double rounded to float; (q-3)*0.125 is
                // exact, so the match must be exact.
                int q = type == NN_TYPE_U8 ? (int)(uint8_t)(i * 7) : (int)(int8_t)(uint8_t)(i * 7);
                ASSERT_EQ(out[i], (float)((q - 3) * 0.125)) << i;
            }
        }
    }
}

// A buffer too small for a team converts on the calling thread without a
// region of its own; called from inside a caller's region it must still
// convert every element, not the share the caller's thread would take.
TEST(QuantizeBuffer, SmallBuffersInsideACallersRegionConvertEveryElement)
{
    // Forty elements per thread are meant to be too few for a team, so each call runs on the
    // caller's thread inside this region.
    constexpr int kThreads = 3, kN = 40;
    std::vector<std::unique_ptr<Tensor>> q8;
    for (int t = 0; t < kThreads; ++t) {
        q8.push_back(std::make_unique<Tensor>(NN_TYPE_I8, std::vector<int32_t>{kN}));
        q8.back()->quant({-5}, {0.25f});
    }
    std::vector<std::vector<float>> in(kThreads, std::vector<float>(kN));
    std::vector<std::vector<float>> back(kThreads, std::vector<float>(kN, -1.0f));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kN; ++i) in[t][i] = 0.25f * (float)(i - 20 + t);
    int failures = 0;
#pragma omp parallel num_threads(kThreads) reduction(+ : failures)
    {
        const int t = omp_get_thread_num();
        // Each thread converts only its own tensor and buffers. The reduction sums the failures
        // across threads.
        failures += nn_tensor_quantize_buffer(*q8[t], kN, in[t].data(), 1) != 0;
        failures += nn_tensor_dequantize_buffer(*q8[t], kN, back[t].data()) != 0;
    }
    ASSERT_EQ(failures, 0);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kN; ++i) {
            // i - 20 + t quarter steps around zero point -5: exact both ways
            ASSERT_EQ(q8[t]->data<int8_t>()[i], i - 20 + t - 5) << t << " " << i;
            ASSERT_EQ(back[t][i], in[t][i]) << t << " " << i;
        }
}

// ---- the kernels at every tail length ------------------------------------------

template <typename Q>
void CheckDequantKernel(void (*kernel)(const Q*, float*, size_t, const int32_t*, const float*, size_t),
                        int64_t lo, int64_t hi)
{
    // Lengths 0, 1, 15, 16, 17 and 33 surround a 16-element boundary. Step 0 shares one pair for
    // all elements; step 1 gives each element its own.
    for (size_t n : {0, 1, 15, 16, 17, 33}) {
        for (size_t step : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " step " << step);
            // Every buffer has one spare element. The spare output, set to 12345, must survive.
            std::vector<Q> q(n + 1);
            std::vector<int32_t> zeros(n + 1);
            std::vector<float> scales(n + 1);
            for (size_t j = 0; j < n + 1; ++j) {
                // A fixed multiplier scatters the values over [lo, hi] without a random generator.
                q[j] = (Q)(lo + (int64_t)((j * 2654435761u) % (uint64_t)(hi - lo + 1)));
                zeros[j] = (int32_t)(j % 5) - 2;
                scales[j] = (j % 3 + 1) * 0.125f;
            }
            std::vector<float> out(n + 1, 12345.0f);
            kernel(q.data(), out.data(), n, zeros.data(), scales.data(), step);
            for (size_t j = 0; j < n; ++j) {
                size_t p = step ? j : 0;
                // q - zero is exact in double and the scales are multiples of 0.125. The kernel's
                // float result must equal this double rounded once.
                double expected = ((double)q[j] - zeros[p]) * scales[p];
                ASSERT_EQ(out[j], (float)expected) << j;
            }
            EXPECT_EQ(out[n], 12345.0f) << "wrote past the end";
        }
    }
}

TEST(QuantKernels, DequantizeTails)
{
    // The i32 and u32 ranges are kept small so that the products stay exact.
    CheckDequantKernel<uint8_t>(nn_dequantize_u8, 0, 255);
    CheckDequantKernel<int8_t>(nn_dequantize_i8, -128, 127);
    CheckDequantKernel<int32_t>(nn_dequantize_i32, -100000, 100000);
    CheckDequantKernel<uint32_t>(nn_dequantize_u32, 0, 1000000);
}

TEST(QuantKernels, QuantizeTails)
{
    for (size_t n : {0, 1, 15, 16, 17, 33}) {
        for (size_t step : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " step " << step);
            std::vector<float> x(n + 1);
            std::vector<int32_t> zeros(n + 1);
            std::vector<float> scales(n + 1);
            for (size_t j = 0; j < n + 1; ++j) {
                // Inputs are eighths in [-125, 125]. With zeros of -30 to 30 and scales of 0.25 or
                // 0.5, many levels saturate.
                x[j] = ((float)((j * 97) % 2001) - 1000.0f) * 0.125f;
                zeros[j] = (int32_t)(j % 7) * 10 - 30;
                scales[j] = j % 2 ? 0.5f : 0.25f;
            }
            // From four elements up, the first four inputs are NaN, both infinities and a huge
            // value.
            if (n > 3) {
                x[0] = kNaN;
                x[1] = kInf;
                x[2] = -kInf;
                x[3] = 1e30f;
            }
            // Sentinels 0xEE and 0x11 at index n must stay unwritten.
            std::vector<uint8_t> u(n + 1, 0xEE);
            std::vector<int8_t> s(n + 1, 0x11);
            nn_quantize_u8(x.data(), u.data(), n, zeros.data(), scales.data(), step);
            nn_quantize_i8(x.data(), s.data(), n, zeros.data(), scales.data(), step);
            for (size_t j = 0; j < n; ++j) {
                size_t p = step ? j : 0;
                ASSERT_EQ(u[j], RefLevel(x[j], zeros[p], scales[p], 0, 255)) << j;
                ASSERT_EQ(s[j], RefLevel(x[j], zeros[p], scales[p], -128, 127)) << j;
            }
            EXPECT_EQ(u[n], 0xEE);
            EXPECT_EQ(s[n], 0x11);
        }
    }
}

// ---- every quantize body against the portable body and a reference -------------

// The portable body's single-precision steps done in double: the quotient
// and the sum of two floats, computed in double and rounded once to float,
// are the IEEE single results; roundf is floor(|q| + 0.5) with q's sign.
int64_t RefStored(float x, int32_t zero, float scale, int64_t lo, int64_t hi)
{
    // Example: x = 2.5, scale 1 gives q = 2.5, a = floor(3.0) = 3, level 3. x = -0.5 gives a = 1
    // and level -1.
    const float q = (float)((double)x / (double)scale);
    // A zero point beyond float's integers rounds here; 16777217 becomes 16777216, as the portable
    // body sees it.
    const float z = (float)(double)zero;
    float level = z;
    // A NaN quotient (scale NaN, or 0/0) leaves the level at the zero point. An infinite one keeps
    // its infinity, which the clamps below saturate.
    if (!std::isnan(q)) {
        const double a = std::isinf(q) ? std::fabs((double)q) : std::floor(std::fabs((double)q) + 0.5);
        level = (float)((double)z + (q < 0 ? -a : a));
    }
    // The clamps compare in float before the cast, so only in-range levels are truncated to an
    // integer.
    if (level <= (float)lo)
        return lo;
    if (level >= (float)hi)
        return hi;
    return (int64_t)level;
}

// Arguments are input, output, length, zero points, scales and step (0: one pair; 1: one pair per
// element).
template <typename Q>
using QuantizeFn = void(const float*, Q*, size_t, const int32_t*, const float*, size_t);

template <typename Q>
struct QuantizeBody {
    std::string name;
    QuantizeFn<Q>* fn;
};

// The portable body, the entry (NEON on aarch64, the widest x86-64 body the
// CPU has or the portable one) and each wide body this CPU can run.
template <typename Q>
std::vector<QuantizeBody<Q>> QuantizeBodies(QuantizeFn<Q>* portable, QuantizeFn<Q>* entry,
                                            std::vector<QuantizeFn<Q>*> wide)
{
    // Index 0 is always the portable body; CheckBodiesOnEdgeValues uses it as the baseline.
    std::vector<QuantizeBody<Q>> bodies{{"portable", portable}, {"entry", entry}};
    // Wide bodies are named by position: the first "avx2", any after it "avx512".
    for (size_t k = 0; k < wide.size(); ++k)
        bodies.push_back({k == 0 ? "avx2" : "avx512", wide[k]});
    return bodies;
}

std::vector<QuantizeBody<uint8_t>> BodiesU8()
{
    return QuantizeBodies<uint8_t>(nn_quantize_u8_portable, nn_quantize_u8,
                                   wide_bodies<QuantizeFn<uint8_t>>(WIDE_BODIES(nn_quantize_u8)));
}

std::vector<QuantizeBody<int8_t>> BodiesI8()
{
    return QuantizeBodies<int8_t>(nn_quantize_i8_portable, nn_quantize_i8,
                                  wide_bodies<QuantizeFn<int8_t>>(WIDE_BODIES(nn_quantize_i8)));
}

// Ties both ways, just below and above them, the saturation edges of both
// types, levels that a zero point of +-1024 brings back into range and the
// quotients past 2048, the magnitudes where floats stop having fractions,
// the largest and the smallest floats, the zeros, the infinities and NaN.
const std::vector<float>& EdgeValues()
{
    // Built once on first use; the returned reference stays valid for the whole run. There are 55
    // values.
    static const std::vector<float> v = [] {
        std::vector<float> e{0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.0f, -0.0f,
                             std::nextafter(0.5f, 0.0f), -std::nextafter(0.5f, 0.0f),
                             std::nextafter(0.5f, 1.0f), -std::nextafter(0.5f, 1.0f),
                             126.5f, 127.5f, std::nextafter(127.5f, 0.0f), -127.5f, -128.5f,
                             std::nextafter(-128.5f, 0.0f), 254.5f, 255.5f, 256.0f, -129.0f,
                             8388607.5f, 8388608.0f, 8388609.0f, -8388609.0f, 16777216.0f,
                             2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f,
                             1e10f, -1e10f, std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::lowest(),
                             std::numeric_limits<float>::denorm_min(),
                             -std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::min(), kInf, -kInf, kNaN, -kNaN,
                             0.1f, -3.3f, 77.7f, -200.25f, 1100.5f, -1100.5f, 1151.5f,
                             -1151.5f, 2047.5f, -2047.5f, 2048.5f, 3000.0f, -3000.0f};
        return e;
    }();
    return v;
}

struct QuantParamsCase {
    float scale;
    int32_t zero;
};

// Scales that keep the ties (powers of two, whose reciprocals the vector
// bodies may multiply by, up to those whose reciprocal is denormal or
// overflows), make quotients inexact (3, 0.1), overflow or underflow them
// (denormal, huge), divide by zero, infinity or NaN; zero
// points at and past both types' ends, at and past +-1024, beyond float's
// integers and at the int32 limits.
const std::vector<QuantParamsCase>& ParamCases()
{
    // Every scale is paired with every zero point: 16 scales times 14 zero points gives 224 cases.
    static const std::vector<QuantParamsCase> c = [] {
        std::vector<QuantParamsCase> out;
        const float scales[] = {1.0f, 0.5f, -1.0f, 3.0f, 0.1f, 1.0f / 64.0f,
                                std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::min(), 0x1p127f, 0x1p-127f, 3e38f,
                                0.0f, -0.0f, 1e-30f, kInf, kNaN};
        const int32_t zeros[] = {0, 128, -128, 127, -1, 255, 1024, -1024, 1025, -1025,
                                 16777217, -1073741825,
                                 std::numeric_limits<int32_t>::max(),
                                 std::numeric_limits<int32_t>::min()};
        for (float s : scales)
            for (int32_t z : zeros)
                out.push_back({s, z});
        return out;
    }();
    return c;
}

template <typename Q>
void CheckBodiesOnEdgeValues(const std::vector<QuantizeBody<Q>>& bodies, int64_t lo, int64_t hi)
{
    const std::vector<float>& x = EdgeValues();
    const size_t n = x.size();
    for (const QuantParamsCase& p : ParamCases()) {
        SCOPED_TRACE(testing::Message() << "scale " << p.scale << " zero " << p.zero);
        std::vector<Q> portable(n);
        // The portable result is computed first. Every body, the portable one included, is then
        // compared with it and with the reference.
        bodies[0].fn(x.data(), portable.data(), n, &p.zero, &p.scale, 0);
        for (const QuantizeBody<Q>& body : bodies) {
            SCOPED_TRACE(body.name);
            std::vector<Q> q(n);
            body.fn(x.data(), q.data(), n, &p.zero, &p.scale, 0);
            for (size_t j = 0; j < n; ++j) {
                ASSERT_EQ(q[j], RefStored(x[j], p.zero, p.scale, lo, hi)) << "x " << x[j];
                ASSERT_EQ(q[j], portable[j]) << "x " << x[j];
            }
        }
    }
    // The edge values three times over, so that each of them also sits inside
    // a whole vector step of every body (the runs above are short enough to
    // leave some to the tails only).
    std::vector<float> x3;
    // Three copies give 165 elements, enough for every value to fall inside full vector steps as
    // well as tails.
    for (int k = 0; k < 3; ++k)
        x3.insert(x3.end(), x.begin(), x.end());
    for (const QuantParamsCase& p : ParamCases()) {
        SCOPED_TRACE(testing::Message() << "scale " << p.scale << " zero " << p.zero);
        for (const QuantizeBody<Q>& body : bodies) {
            SCOPED_TRACE(body.name + " repeated");
            std::vector<Q> q(x3.size());
            body.fn(x3.data(), q.data(), x3.size(), &p.zero, &p.scale, 0);
            for (size_t j = 0; j < x3.size(); ++j)
                ASSERT_EQ(q[j], RefStored(x3[j], p.zero, p.scale, lo, hi)) << "x " << x3[j];
        }
    }
    // Per channel: every element its own pair, the pairs running through the
    // cases against every edge value.
    const std::vector<QuantParamsCase>& cases = ParamCases();
    // 224 cases times 55 values gives 12320 elements. Block i/n uses case i/n, and element i uses
    // edge value i % n.
    const size_t len = cases.size() * n;
    std::vector<float> xs(len), scales(len);
    std::vector<int32_t> zeros(len);
    for (size_t i = 0; i < len; ++i) {
        xs[i] = x[i % n];
        scales[i] = cases[i / n].scale;
        zeros[i] = cases[i / n].zero;
    }
    std::vector<Q> portable(len);
    // Step 1: each element reads its own zero point and scale.
    bodies[0].fn(xs.data(), portable.data(), len, zeros.data(), scales.data(), 1);
    for (const QuantizeBody<Q>& body : bodies) {
        SCOPED_TRACE(body.name + " per channel");
        std::vector<Q> q(len);
        body.fn(xs.data(), q.data(), len, zeros.data(), scales.data(), 1);
        for (size_t i = 0; i < len; ++i) {
            ASSERT_EQ(q[i], RefStored(xs[i], zeros[i], scales[i], lo, hi))
                << "x " << xs[i] << " scale " << scales[i] << " zero " << zeros[i];
            ASSERT_EQ(q[i], portable[i]) << i;
        }
    }
}

TEST(QuantizeBodies, EdgeValuesMatchPortableAndReference)
{
    // Each type is checked with its own saturation range.
    CheckBodiesOnEdgeValues(BodiesU8(), 0, 255);
    CheckBodiesOnEdgeValues(BodiesI8(), -128, 127);
}

// Every length through a few vectors plus each tail, from unaligned starts:
// only the n elements are read and written (the guards around them stay).
template <typename Q>
void CheckBodiesOnLengths(const std::vector<QuantizeBody<Q>>& bodies, int64_t lo, int64_t hi)
{
    const std::vector<float>& edge = EdgeValues();
    // Lengths run up to 67 elements. Eight padding slots sit on each side so that reads and writes
    // outside the run can be caught.
    const size_t max_n = 67, pad = 8;
    std::vector<float> x(max_n + 2 * pad), scales(max_n + 2 * pad);
    std::vector<int32_t> zeros(max_n + 2 * pad);
    for (size_t i = 0; i < x.size(); ++i) {
        // Every third slot holds an edge value; the rest are ordinary multiples of 0.75 around
        // zero.
        x[i] = i % 3 == 0 ? edge[(i * 7) % edge.size()] : ((float)((i * 37) % 211) - 105.0f) * 0.75f;
        scales[i] = i % 2 ? 0.5f : 1.5f;
        zeros[i] = (int32_t)(i % 9) * 17 - 60;
    }
    // 0x5A is a valid value for both u8 and i8, so one guard serves both.
    const Q guard = (Q)0x5A;
    for (size_t n = 0; n <= max_n; ++n) {
        for (size_t offset : {0, 1, 3}) {
            for (size_t step : {0, 1}) {
                // Input, zero point, scale and output pointers all share the same offset, so 1 and
                // 3 misalign every stream together.
                const float* xp = x.data() + pad + offset;
                const int32_t* zp = zeros.data() + pad + offset;
                const float* sp = scales.data() + pad + offset;
                for (const QuantizeBody<Q>& body : bodies) {
                    SCOPED_TRACE(testing::Message() << body.name << " n " << n << " offset "
                                                    << offset << " step " << step);
                    // Each body gets a fresh guarded output, so one body's writes cannot hide
                    // another's.
                    std::vector<Q> out(max_n + 2 * pad, guard);
                    Q* q = out.data() + pad + offset;
                    body.fn(xp, q, n, zp, sp, step);
                    for (size_t j = 0; j < n; ++j) {
                        // With step 0, every element uses the first pair at its offset.
                        const size_t k = step ? j : 0;
                        ASSERT_EQ(q[j], RefStored(xp[j], zp[k], sp[k], lo, hi)) << j;
                    }
                    // Every slot outside [q, q+n) must still hold the guard, including for n = 0.
                    for (size_t i = 0; i < out.size(); ++i) {
                        if (out.data() + i < q || out.data() + i >= q + n) {
                            ASSERT_EQ(out[i], guard) << "wrote outside the run at " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(QuantizeBodies, EveryLengthFromUnalignedStarts)
{
    CheckBodiesOnLengths(BodiesU8(), 0, 255);
    CheckBodiesOnLengths(BodiesI8(), -128, 127);
}

// ---- tensor forms ------------------------------------------------------------

TEST(QuantizeTensor, RoundTripKeepsTime)
{
    Tensor f(NN_TYPE_F32, {2, 2});
    f.set<float>({-1.0f, 0.0f, 0.5f, 2.0f});
    Tensor q(NN_TYPE_U8, {2, 2});
    q.quant({10}, {0.5f});
    q->time = 111;
    // Zero 10, scale 0.5: -1 gives -2+10 = 8, 0 gives 10, 0.5 gives 11 and 2.0 gives 14.
    ASSERT_EQ(nn_tensor_quantize(q, f, 3), 0);
    EXPECT_EQ(q.get<uint8_t>(), (std::vector<uint8_t>{8, 10, 11, 14}));
    // Quantizing leaves the destination's time as it was.
    EXPECT_EQ(q->time, 111u);

    Tensor back(NN_TYPE_F32, {2, 2});
    back->time = 222;
    // (8-10)*0.5 = -1 and so on: these quarter-free values round-trip exactly. The float tensor
    // keeps its time 222.
    ASSERT_EQ(nn_tensor_dequantize(back, q), 0);
    EXPECT_EQ(back.get<float>(), (std::vector<float>{-1.0f, 0.0f, 0.5f, 2.0f}));
    EXPECT_EQ(back->time, 222u);
    // All three tensors are unmapped after the calls.
    EXPECT_EQ(nn_tensor_mapped(q) + nn_tensor_mapped(f) + nn_tensor_mapped(back), 0);
}

TEST(QuantizeTensor, FloatSideMustBeFloat32)
{
    Tensor q(NN_TYPE_U8, {4});
    q.quant({0}, {1.0f});
    // F64, I32, U8 and F16 are each refused as the float side in both directions, and their bytes
    // (0x3C) stay untouched.
    for (nn_type type : {NN_TYPE_F64, NN_TYPE_I32, NN_TYPE_U8, NN_TYPE_F16}) {
        Tensor other(type, {4});
        memset(other->data, 0x3C, nn_tensor_size(other));
        EXPECT_EQ(nn_tensor_quantize(q, other, 1), NN_ERROR_TENSOR_TYPE_UNSUPPORTED) << type;
        EXPECT_EQ(nn_tensor_dequantize(other, q), NN_ERROR_TENSOR_TYPE_UNSUPPORTED) << type;
        for (size_t i = 0; i < nn_tensor_size(other); ++i)
            ASSERT_EQ(other.data<uint8_t>()[i], 0x3C);
    }
}

TEST(QuantizeTensor, SizesAndMappingFailures)
{
    Tensor q(NN_TYPE_U8, {4});
    q.quant({0}, {1.0f});
    Tensor small(NN_TYPE_F32, {3});
    small.set<float>({7, 7, 7});
    // src volume 3 below the quantized volume 4; dst volume 3 below 4.
    EXPECT_EQ(nn_tensor_quantize(q, small, 1), NN_ERROR_SHAPE_MISMATCH);
    EXPECT_EQ(nn_tensor_dequantize(small, q), NN_ERROR_SHAPE_MISMATCH);
    EXPECT_EQ(small.get<float>(), (std::vector<float>{7, 7, 7}));
    EXPECT_EQ(nn_tensor_mapped(small) + nn_tensor_mapped(q), 0);

    Tensor empty;
    int32_t shape[1] = {4};
    // An F32 tensor with a shape but no memory fails at mapping with NN_ERROR_TENSOR_NO_DATA.
    ASSERT_EQ(nn_tensor_assign(empty, NN_TYPE_F32, 1, shape, nullptr), 0);
    EXPECT_EQ(nn_tensor_quantize(q, empty, 1), NN_ERROR_TENSOR_NO_DATA);
    EXPECT_EQ(nn_tensor_dequantize(empty, q), NN_ERROR_TENSOR_NO_DATA);
}

// ---- requantize --------------------------------------------------------------

TEST(Requantize, ConvertsWithBothParameterSets)
{
    struct Case {
        const char* name;
        // st/dt are the source and destination types; sz/dz and ss/ds are their zero points and
        // scales.
        nn_type st, dt;
        int32_t sz, dz;
        float ss, ds;
        std::vector<int> in, out;
    };
    // Traces: u8 to i8, 255 gives (255-128)*0.5/0.5 = 127. i8 to u8, 100 gives 100/0.5+100 = 300,
    // saturating at 255. With a zero scale, 0/0 stores 100, 10/0 gives 255 and -10/0 gives 0. "big
    // zero": 100/0.001 = 100000, which cancels -100000 to 0. "huge ratio": 2e32 saturates at 127.
    const Case cases[] = {
        {"u8 to i8", NN_TYPE_U8, NN_TYPE_I8, 128, 0, 0.5f, 0.5f, {128, 255, 0}, {0, 127, -128}},
        {"i8 to u8 rescale", NN_TYPE_I8, NN_TYPE_U8, 0, 100, 1.0f, 0.5f, {-10, 3, 100}, {80, 106, 255}},
        {"u8 to u8 other zero", NN_TYPE_U8, NN_TYPE_U8, 0, 50, 1.0f, 1.0f, {0, 10, 250}, {50, 60, 255}},
        // (q + 5) / 4 / 0.5 rounded half away from zero, plus the zero point.
        {"i8 to i8", NN_TYPE_I8, NN_TYPE_I8, -5, 3, 0.25f, 0.5f, {-128, -5, 127, 60}, {-59, 3, 69, 36}},
        {"i8 to i8 saturates", NN_TYPE_I8, NN_TYPE_I8, -5, -120, 0.25f, 0.5f, {-128, 127}, {-128, -54}},
        // Scale 0 on the destination: NaN stores its zero point, infinities saturate.
        {"zero scale", NN_TYPE_U8, NN_TYPE_U8, 10, 100, 1.0f, 0.0f, {10, 20, 0}, {100, 255, 0}},
        // A far-away zero point still adds exactly.
        {"big zero", NN_TYPE_U8, NN_TYPE_I8, 0, -100000, 1.0f, 0.001f, {100, 0}, {0, -128}},
        {"huge ratio", NN_TYPE_U8, NN_TYPE_I8, 0, -1000000, 1.0f, 1e-30f, {200}, {127}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = (int)c.in.size();
        Tensor s(c.st, {n}), d(c.dt, {n});
        for (int i = 0; i < n; ++i)
            s.data<uint8_t>()[i] = (uint8_t)c.in[i];
        s.quant({c.sz}, {c.ss});
        d.quant({c.dz}, {c.ds});
        // The time starts at UINT64_MAX so the check below can see that requantize set a new one.
        d->time = UINT64_MAX;
        ASSERT_EQ(nn_tensor_requantize(d, s), 0);
        for (int i = 0; i < n; ++i) {
            int got = c.dt == NN_TYPE_U8 ? d.data<uint8_t>()[i] : d.data<int8_t>()[i];
            EXPECT_EQ(got, c.out[i]) << i;
        }
        EXPECT_NE(d->time, UINT64_MAX);
        EXPECT_EQ(nn_tensor_mapped(d) + nn_tensor_mapped(s), 0);
    }
}

// The second size is ten work grains, for the whole team.
TEST(Requantize, LargeTensorMatchesTheReference)
{
    // 5003 elements may run on fewer threads; 40961 is sized for the team.
    for (int n : {5003, 40961}) {
        SCOPED_TRACE(n);
        Tensor s(NN_TYPE_U8, {n}), d(NN_TYPE_I8, {n});
        for (int i = 0; i < n; ++i)
            s.data<uint8_t>()[i] = (uint8_t)(i * 31);
        s.quant({17}, {0.5f});
        d.quant({-3}, {0.25f});
        testfx::WorkingThreads team;
        ASSERT_EQ(nn_tensor_requantize(d, s), 0);
        if (TeamSized(n)) {
            EXPECT_EQ(team.count(), omp_get_max_threads());
        }
        for (int i = 0; i < n; ++i) {
            // The source value is dequantized in double and then quantized with the reference into
            // the destination's parameters.
            double f = ((int)(uint8_t)(i * 31) - 17) * 0.5;
            ASSERT_EQ(d.data<int8_t>()[i], RefLevel(f, -3, 0.25, -128, 127)) << i;
        }
    }
}

TEST(Requantize, EqualParametersShortcut)
{
    // Two views of one buffer: nothing is touched, not even the time.
    std::vector<uint8_t> buffer = {1, 2, 3, 4};
    Tensor a, b;
    int32_t shape[1] = {4};
    ASSERT_EQ(nn_tensor_assign(a, NN_TYPE_U8, 1, shape, buffer.data()), 0);
    ASSERT_EQ(nn_tensor_assign(b, NN_TYPE_U8, 1, shape, buffer.data()), 0);
    a.quant({5}, {0.5f});
    // 0.500001 differs from 0.5 by less than 1e-5, so the parameters count as equal.
    b.quant({5}, {0.500001f});  // within 1e-5
    b->time = 99;
    // Both tensors view one buffer with equal parameters, so the call returns 0 without writing
    // and without changing the time.
    EXPECT_EQ(nn_tensor_requantize(b, a), 0);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(b->time, 99u);

    // Own buffer with equal parameters: a plain copy.
    Tensor c(NN_TYPE_U8, {4});
    c.quant({5}, {0.5f});
    c->time = 98;
    // A separate buffer with equal parameters receives a byte copy and keeps its time 98.
    EXPECT_EQ(nn_tensor_requantize(c, a), 0);
    EXPECT_EQ(c.get<uint8_t>(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(c->time, 98u);
    EXPECT_EQ(nn_tensor_mapped(a) + nn_tensor_mapped(b) + nn_tensor_mapped(c), 0);
}

TEST(Requantize, Failures)
{
    Tensor u8(NN_TYPE_U8, {4}), i8(NN_TYPE_I8, {4}), f32(NN_TYPE_F32, {4}), big(NN_TYPE_U8, {5});
    Tensor bare(NN_TYPE_U8, {4});
    u8.quant({0}, {1.0f});
    i8.quant({0}, {2.0f});
    big.quant({0}, {1.0f});
    // The float tensor gets parameters, so its cases fail on type rather than on missing
    // parameters.
    f32.quant({0}, {1.0f});
    // 0x77 in the destinations exposes any write by a failing call.
    memset(i8->data, 0x77, 4);
    memset(big->data, 0x77, 5);
    struct Case {
        const char* name;
        nn_tensor* dst;
        nn_tensor* src;
        int expected;
    } cases[] = {
        {"same tensor", u8, u8, NN_ERROR_TENSOR_NO_DATA},
        {"float source", i8, f32, NN_ERROR_TENSOR_TYPE_UNSUPPORTED},
        {"float destination", f32, u8, NN_ERROR_TENSOR_TYPE_UNSUPPORTED},
        {"source without parameters", i8, bare, NN_ERROR_TENSOR_NO_DATA},
        {"destination without parameters", bare, u8, NN_ERROR_TENSOR_NO_DATA},
        {"source smaller", big, u8, NN_ERROR_SHAPE_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failing call returns its code and leaves both tensors unmapped.
        EXPECT_EQ(nn_tensor_requantize(c.dst, c.src), c.expected);
        EXPECT_EQ(nn_tensor_mapped(c.dst), 0);
        EXPECT_EQ(nn_tensor_mapped(c.src), 0);
    }
    // Neither destination that a failing case pointed at was written.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(i8.data<uint8_t>()[i], 0x77);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(big.data<uint8_t>()[i], 0x77);
}

}  // namespace
