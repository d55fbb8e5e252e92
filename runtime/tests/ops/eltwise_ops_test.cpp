/*
 * Checks nn_add, nn_subtract, nn_multiply and nn_divide, each called as (output, A, B), on float
 * and quantised tensors. Broadcast cases compare every output element against a scalar reference
 * and check the shapes and dims left on each tensor. Other tests cover shapes that cannot
 * broadcast or whose output is too small, in-place calls, single quantised values that saturate,
 * rescale or divide by zero, and thread teams of 1, 3 and 8 that must give identical bytes. Every
 * call must leave all three tensors unmapped.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "tensor_ops_fixture.h"
#include "working_threads.h"

namespace {

using testfx::Tensor;

typedef int (*binary_fn)(nn_tensor*, nn_tensor*, nn_tensor*);
// Index order matches the op numbers 0..3 used by OpF, OpI and QuantCase.op.
const binary_fn kOps[4] = {nn_add, nn_subtract, nn_multiply, nn_divide};

float OpF(int op, float a, float b)
{
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    default: return a / b;
    }
}

int64_t OpI(int op, int64_t a, int64_t b)
{
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    default: return b == 0 ? 0 : a / b;  // truncation toward zero
    }
}

// One broadcasting case: shapes and, for output element i, the elements of
// A and B it combines.
struct Case {
    const char* name;
    std::vector<int32_t> a, b, o;
    // O is created with shape o; this is the shape it must report afterwards. In the "first
    // extent" cases O starts as {6} and ends as {2, 3}.
    std::vector<int32_t> o_after;  // O's shape after the call
    // Maps output flat index i to the flat indices of A and B; for "channel vector", i = 7 gives
    // (7, 1).
    std::function<std::pair<int, int>(int)> pick;
};

// An empty shape has volume 1.
int Volume(const std::vector<int32_t>& s)
{
    int v = 1;
    for (int32_t e : s)
        v *= e;
    return v;
}

// Tensors report four extents with trailing 1s, while dims keeps the count given.
std::vector<int32_t> Padded(std::vector<int32_t> s)
{
    while (s.size() < 4)
        s.push_back(1);
    return s;
}

// Each case targets one broadcast path. In "general, unequal innermost", {2, 1} and {1, 3} make 6
// outputs, and i = 4 combines A[1] with B[1].
std::vector<Case> Cases()
{
    return {
        {"channel vector", {1, 2, 2, 3}, {3}, {1, 2, 2, 3}, {1, 2, 2, 3},
         [](int i) { return std::make_pair(i, i % 3); }},
        {"both single", {1}, {1, 1}, {1}, {1}, [](int) { return std::make_pair(0, 0); }},
        {"A single", {1}, {3}, {3}, {3}, [](int i) { return std::make_pair(0, i); }},
        {"B single", {2, 2}, {1}, {2, 2}, {2, 2}, [](int i) { return std::make_pair(i, 0); }},
        {"same shape", {2, 3}, {2, 3}, {2, 3}, {2, 3}, [](int i) { return std::make_pair(i, i); }},
        {"first extent, A along it", {2}, {2, 3}, {6}, {2, 3},
         [](int i) { return std::make_pair(i / 3, i); }},
        {"first extent, B along it", {2, 3}, {2}, {6}, {2, 3},
         [](int i) { return std::make_pair(i, i / 3); }},
        {"general, equal innermost", {2, 3}, {3}, {2, 3}, {2, 3},
         [](int i) { return std::make_pair(i, i % 3); }},
        {"general, unequal innermost", {2, 1}, {1, 3}, {6}, {6},
         [](int i) { return std::make_pair(i / 3, i % 3); }},
        {"general, equal once padded", {2, 3}, {1, 2, 3}, {6}, {6},
         [](int i) { return std::make_pair(i, i); }},
        {"general, four dimensions", {2, 2, 1, 3}, {1, 2, 1, 3}, {2, 2, 1, 3}, {2, 2, 1, 3},
         [](int i) { return std::make_pair(i, i % 6); }},
    };
}

TEST(Binary, FloatBroadcastCases)
{
    for (const Case& c : Cases())
        for (int op = 0; op < 4; ++op) {
            // Values are 1.5 * (i + 1) and -0.75 * (i + 1), never zero, so every divide is
            // defined.
            Tensor a(NN_TYPE_F32, c.a), b(NN_TYPE_F32, c.b), o(NN_TYPE_F32, c.o);
            std::vector<float> va, vb;
            for (int i = 0; i < Volume(c.a); ++i)
                va.push_back((float)(i + 1) * 1.5f);
            for (int i = 0; i < Volume(c.b); ++i)
                vb.push_back((float)(i + 1) * -0.75f);
            a.set(va);
            b.set(vb);
            ASSERT_EQ(kOps[op](o, a, b), 0) << c.name << " op " << op;
            std::vector<float> got = o.get<float>();
            for (int i = 0; i < Volume(c.o); ++i) {
                auto p = c.pick(i);
                // Exact equality: the kernel must perform the same single float operation.
                EXPECT_EQ(got[i], OpF(op, va[p.first], vb[p.second]))
                    << c.name << " op " << op << " at " << i;
            }
            EXPECT_EQ(a.shape(), Padded(c.a)) << c.name;
            EXPECT_EQ(a->dims, (int)c.a.size()) << c.name;
            EXPECT_EQ(b.shape(), Padded(c.b)) << c.name;
            EXPECT_EQ(b->dims, (int)c.b.size()) << c.name;
            EXPECT_EQ(o.shape(), Padded(c.o_after)) << c.name;
            EXPECT_EQ(o->dims, (int)c.o_after.size()) << c.name;
            EXPECT_EQ(nn_tensor_mapped(o) + nn_tensor_mapped(a) + nn_tensor_mapped(b), 0);
        }
}

TEST(Binary, QuantisedBroadcastCasesWithMixedElementSizes)
{
    for (const Case& c : Cases())
        for (int op = 0; op < 4; ++op) {
            // With unit scales and zero points 0, the I16 and I8 values combine as plain integers,
            // and the I32 output holds every result here without saturating.
            Tensor a(NN_TYPE_I16, c.a), b(NN_TYPE_I8, c.b), o(NN_TYPE_I32, c.o);
            a.quant({0}, {1.0f});
            b.quant({0}, {1.0f});
            o.quant({0}, {1.0f});
            std::vector<int16_t> va;
            std::vector<int8_t> vb;
            for (int i = 0; i < Volume(c.a); ++i)
                va.push_back((int16_t)(i * 37 - 50));
            for (int i = 0; i < Volume(c.b); ++i)
                vb.push_back((int8_t)(i % 2 ? -(i + 2) : i + 3));
            a.set(va);
            b.set(vb);
            ASSERT_EQ(kOps[op](o, a, b), 0) << c.name << " op " << op;
            std::vector<int32_t> got = o.get<int32_t>();
            for (int i = 0; i < Volume(c.o); ++i) {
                auto p = c.pick(i);
                EXPECT_EQ(got[i], OpI(op, va[p.first], vb[p.second]))
                    << c.name << " op " << op << " at " << i;
            }
            EXPECT_EQ(a.shape(), Padded(c.a)) << c.name;
            EXPECT_EQ(b.shape(), Padded(c.b)) << c.name;
            EXPECT_EQ(o.shape(), Padded(c.o_after)) << c.name;
            EXPECT_EQ(nn_tensor_mapped(o) + nn_tensor_mapped(a) + nn_tensor_mapped(b), 0);
        }
}

TEST(Binary, EdgeValues)
{
    Tensor a(NN_TYPE_F32, {1}), b(NN_TYPE_F32, {3}), o(NN_TYPE_F32, {3});
    a.set<float>({10});
    b.set<float>({1, 2, 3});
    ASSERT_EQ(nn_subtract(o, a, b), 0);
    EXPECT_EQ(o.get<float>(), (std::vector<float>{9, 8, 7}));
    ASSERT_EQ(nn_divide(o, a, b), 0);
    EXPECT_EQ(o.get<float>(), (std::vector<float>{10, 5, 10.0f / 3.0f}));
}

TEST(Binary, BroadcastFailure)
{
    for (int quant = 0; quant < 2; ++quant) {
        nn_type t = quant ? NN_TYPE_I8 : NN_TYPE_F32;
        // {2, 3} and {4} cannot broadcast. The message goes to stdout with A's and B's dims and
        // padded shapes, and all shapes stay as given.
        Tensor a(t, {2, 3}), b(t, {4}), o(t, {8});
        a.quant({0}, {1.0f});
        b.quant({0}, {1.0f});
        o.quant({0}, {1.0f});
        int status = 0;
        testfx::Output out = testfx::Capture([&] { status = nn_add(o, a, b); });
        EXPECT_EQ(status, NN_ERROR_SHAPE_MISMATCH);
        EXPECT_EQ(out.out, "unable broadcast using A(2)=[1 1 2 3] B(1)=[1 1 1 4]\n");
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(a->dims, 2);
        EXPECT_EQ(b->dims, 1);
        EXPECT_EQ(a.shape(), (std::vector<int32_t>{2, 3, 1, 1}));
        EXPECT_EQ(b.shape(), (std::vector<int32_t>{4, 1, 1, 1}));
        EXPECT_EQ(o.shape(), (std::vector<int32_t>{8, 1, 1, 1}));
        EXPECT_EQ(nn_tensor_mapped(o) + nn_tensor_mapped(a) + nn_tensor_mapped(b), 0);
    }
}

TEST(Binary, FirstExtentOutputTooSmall)
{
    for (int quant = 0; quant < 2; ++quant) {
        nn_type t = quant ? NN_TYPE_I8 : NN_TYPE_F32;
        // A {2} runs along the first extent of B {2, 3}, which needs 6 outputs while O holds 5;
        // the error goes to stderr and O keeps 1 dim.
        Tensor a(t, {2}), b(t, {2, 3}), o(t, {5});
        a.quant({0}, {1.0f});
        b.quant({0}, {1.0f});
        o.quant({0}, {1.0f});
        int status = 0;
        testfx::Output out = testfx::Capture([&] { status = nn_add(o, a, b); });
        EXPECT_EQ(status, NN_ERROR_INVALID_SHAPE);
        EXPECT_EQ(out.err, "output volume 5 insufficient for shape [2 3 1 1]\n");
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(o->dims, 1);
        // the flat cases check the output too
        Tensor same(t, {6}), small(t, {5});
        same.quant({0}, {1.0f});
        EXPECT_EQ(nn_add(small, same, same), NN_ERROR_INVALID_SHAPE);
        EXPECT_EQ(nn_tensor_mapped(o) + nn_tensor_mapped(a) + nn_tensor_mapped(small), 0);
    }
}

// In place through the general case: every tensor ends with its own shape.
TEST(Binary, InPlaceCalls)
{
    Tensor a(NN_TYPE_F32, {2, 3}), b(NN_TYPE_F32, {3});
    a.set<float>({1, 2, 3, 4, 5, 6});
    b.set<float>({10, 20, 30});
    // The output aliases A: 1 + 10 = 11 and 4 + 10 = 14.
    ASSERT_EQ(nn_add(a, a, b), 0);
    EXPECT_EQ(a.get<float>(), (std::vector<float>{11, 22, 33, 14, 25, 36}));
    EXPECT_EQ(a->dims, 2);
    EXPECT_EQ(a.shape(), (std::vector<int32_t>{2, 3, 1, 1}));
    // All three arguments are the same tensor: 11 * 11 = 121.
    ASSERT_EQ(nn_multiply(a, a, a), 0);
    EXPECT_EQ(a.get<float>()[0], 121.0f);

    Tensor q(NN_TYPE_I8, {2, 3}), r(NN_TYPE_I8, {3});
    q.quant({0}, {1.0f});
    r.quant({0}, {1.0f});
    q.set<int8_t>({1, 2, 3, 4, 5, 6});
    r.set<int8_t>({1, 1, 2});
    ASSERT_EQ(nn_subtract(q, q, r), 0);
    EXPECT_EQ(q.get<int8_t>(), (std::vector<int8_t>{0, 1, 1, 3, 4, 4}));
    EXPECT_EQ(q->dims, 2);
    EXPECT_EQ(q.shape(), (std::vector<int32_t>{2, 3, 1, 1}));
}

// Types, scales and zero points of A, B and O, an op index into kOps, the raw stored inputs and
// the expected stored output.
struct QuantCase {
    const char* name;
    nn_type ta, tb, to;
    float sa, sb, so;
    int32_t za, zb, zo;
    int op;
    int64_t a, b, want;
};

TEST(Binary, QuantisedValues)
{
    // Traces: "zero points" is (130 - 128) + (101 - 100) + 7 = 10; "u8 add saturates low" is 3 +
    // (3 - 10) = -4, clamped to 0; "multiply rescaled" is 3 * 1.5 = 4.5, rounded to 5; "divide
    // rescaled" is 10.5 / 2 = 5.25, giving 5; "divide by zero" saturates to 127; "zero by zero"
    // gives output zero point 4.
    const QuantCase cases[] = {
        {"u8 add saturates high", NN_TYPE_U8, NN_TYPE_U8, NN_TYPE_U8, 1, 1, 1, 0, 0, 0, 0, 200, 100, 255},
        {"u8 add saturates low", NN_TYPE_U8, NN_TYPE_U8, NN_TYPE_U8, 1, 1, 1, 0, 10, 0, 0, 3, 3, 0},
        {"i32 add overflow", NN_TYPE_I32, NN_TYPE_I32, NN_TYPE_I32, 1, 1, 1, 0, 0, 0, 0, INT32_MAX, 1, INT32_MAX},
        {"i32 subtract overflow", NN_TYPE_I32, NN_TYPE_I32, NN_TYPE_I32, 1, 1, 1, 0, 0, 0, 1, INT32_MIN, 1, INT32_MIN},
        {"u16 above 65535", NN_TYPE_U16, NN_TYPE_U16, NN_TYPE_U16, 1, 1, 1, 0, 0, 0, 0, 60000, 10000, 65535},
        {"equal scales, no rescale", NN_TYPE_I16, NN_TYPE_I16, NN_TYPE_I16, 0.3f, 0.3f, 0.3f, 0, 0, 0, 0, 1001, 999, 2000},
        {"scales within 1e-5", NN_TYPE_I16, NN_TYPE_I16, NN_TYPE_I16, 1.0f, 1.0f, 1.000005f, 0, 0, 0, 0, 20001, 1, 20002},
        {"zero points", NN_TYPE_U8, NN_TYPE_U8, NN_TYPE_U8, 1, 1, 1, 128, 100, 7, 0, 130, 101, 10},
        {"divide truncates", NN_TYPE_I8, NN_TYPE_I8, NN_TYPE_I8, 1, 1, 1, 0, 0, 0, 3, 7, 2, 3},
        {"divide negative truncates", NN_TYPE_I8, NN_TYPE_I8, NN_TYPE_I8, 1, 1, 1, 0, 0, 0, 3, -7, 2, -3},
        {"divide rescaled", NN_TYPE_I8, NN_TYPE_I8, NN_TYPE_I8, 1.5f, 1, 1, 0, 0, 0, 3, 7, 2, 5},
        {"divide by zero", NN_TYPE_I8, NN_TYPE_I8, NN_TYPE_I8, 1, 1, 1, 0, 0, 0, 3, 7, 0, 127},
        {"zero by zero", NN_TYPE_I8, NN_TYPE_I8, NN_TYPE_I8, 1, 1, 1, 0, 0, 4, 3, 0, 0, 4},
        {"multiply rescaled", NN_TYPE_I16, NN_TYPE_I16, NN_TYPE_I16, 0.5f, 0.5f, 1, 0, 0, 0, 2, 6, 3, 5},
        {"add rescaled", NN_TYPE_I16, NN_TYPE_I16, NN_TYPE_I16, 0.5f, 0.25f, 1, 0, 0, 0, 0, 5, 5, 5},  // 3 + 2
        // the INT8 fast kernels only run into an INT8 output: UINT8 stores 200
        {"i8 inputs into u8", NN_TYPE_I8, NN_TYPE_I8, NN_TYPE_U8, 1, 1, 1, 0, 0, 0, 0, 100, 100, 200},
        {"i8 multiply into u8", NN_TYPE_I8, NN_TYPE_I8, NN_TYPE_U8, 1, 1, 1, 0, 0, 0, 2, 10, 20, 200},
    };
    for (const auto& c : cases) {
        Tensor a(c.ta, {1}), b(c.tb, {1}), o(c.to, {1});
        a.quant({c.za}, {c.sa});
        b.quant({c.zb}, {c.sb});
        o.quant({c.zo}, {c.so});
        // The whole tensor is cleared, then the value's low bytes are stored in the element's
        // width, e.g. 200 as one U8 byte.
        auto put = [](Tensor& t, int64_t v) {
            memset(t->data, 0, nn_tensor_size(t));
            int32_t x = (int32_t)v;
            memcpy(t->data, &x, nn_tensor_element_size(t));  // little-endian low bytes
        };
        put(a, c.a);
        put(b, c.b);
        ASSERT_EQ(kOps[c.op](o, a, b), 0) << c.name;
        int64_t got = 0;
        // The single output element is read in its own type and widened for comparison.
        switch (c.to) {
        case NN_TYPE_I8: got = *o.data<int8_t>(); break;
        case NN_TYPE_U8: got = *o.data<uint8_t>(); break;
        case NN_TYPE_I16: got = *o.data<int16_t>(); break;
        case NN_TYPE_U16: got = *o.data<uint16_t>(); break;
        default: got = *o.data<int32_t>(); break;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Quantised channel rows and broadcast rows run in parallel regions: teams
// of 1, 3 and 8 threads give the same bytes, and every thread of the team
// takes rows.  A [2, 64, 32, 32] INT8 output is eight work grains for the
// channel rows (one region) and four per image for the broadcast rows (a
// region per image, 64 rows).  With unit scales and zero points the values
// are exact: a + b and a * c.
TEST(Binary, QuantisedThreadCountsAgree)
{
    // Volume is 2 * 64 * 32 * 32 = 131072, so one image is 65536 bytes.
    const std::vector<int32_t> shape{2, 64, 32, 32};
    const int volume = Volume(shape), rows = 64, cols = 32, ch = 32;
    // Each image must span at least four work grains for the split described above.
    ASSERT_GE(volume / 2, 4 * NN_GRAIN_BYTES);
    struct Quantisation {
        bool unit;
        float sa, sb, sc, so;
        int32_t za, zb, zc;
    };
    // The non-unit set exercises rescaling and is only compared across thread counts; the unit set
    // is also checked exactly.
    const Quantisation quantisations[] = {{false, 0.07f, 0.05f, 0.11f, 0.1f, 3, -2, 1},
                                          {true, 1, 1, 1, 1, 0, 0, 0}};
    for (const Quantisation& q : quantisations) {
        std::vector<int8_t> va(volume), vb(ch), vc(rows * ch);
        for (size_t i = 0; i < va.size(); ++i)
            va[i] = (int8_t)(q.unit ? (int)((i * 73) % 21) - 10 : (int)((i * 73) % 251));
        for (size_t i = 0; i < vc.size(); ++i)
            vc[i] = (int8_t)(q.unit ? (int)(i % 19) - 9 : (int)(i * 5));
        for (int i = 0; i < ch; ++i)
            vb[i] = (int8_t)(q.unit ? i - 16 : i * 31);
        std::vector<std::vector<int8_t>> results;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + (q.unit ? " threads, unit scales" : " threads"));
            // Sets the team size for the parallel regions that follow.
            omp_set_num_threads(threads);
            Tensor a(NN_TYPE_I8, shape), b(NN_TYPE_I8, {ch}), c(NN_TYPE_I8, {1, rows, 1, ch});
            Tensor o1(NN_TYPE_I8, shape), o2(NN_TYPE_I8, shape);
            a.quant({q.za}, {q.sa});
            b.quant({q.zb}, {q.sb});
            c.quant({q.zc}, {q.sc});
            o1.quant({0}, {q.so});
            o2.quant({0}, {q.so});
            a.set(va);
            b.set(vb);
            c.set(vc);
            // After each call team.count() is expected to equal the requested thread count;
            // restart() resets it before the second call.
            testfx::WorkingThreads team;
            ASSERT_EQ(nn_add(o1, a, b), 0);  // channel vector rows
            EXPECT_EQ(team.count(), threads);
            team.restart();
            ASSERT_EQ(nn_multiply(o2, a, c), 0);  // general broadcast rows
            EXPECT_EQ(team.count(), threads);
            std::vector<int8_t> sum = o1.get<int8_t>();
            std::vector<int8_t> product = o2.get<int8_t>();
            if (q.unit) {
                int bad = 0;
                for (int i = 0; i < volume; ++i) {
                    // h is the second extent (row) of element i and k the innermost; c is {1, 64,
                    // 1, 32}, so its element is h * 32 + k. For i = 1057, h = 1 and k = 1, giving
                    // c[33].
                    const int h = i / (cols * ch) % rows, k = i % ch;
                    // bad++ < 5 caps the reports at five failures.
                    if ((sum[i] != va[i] + vb[k] || product[i] != va[i] * vc[h * ch + k]) &&
                        bad++ < 5)
                        ADD_FAILURE() << "at " << i << ": " << (int)sum[i] << ", "
                                      << (int)product[i];
                }
            }
            // The sum and product are joined so that one comparison covers both.
            sum.insert(sum.end(), product.begin(), product.end());
            results.push_back(sum);
        }
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(results[0], results[2]);
    }
    // Restores the team size for the tests that follow.
    omp_set_num_threads(omp_get_num_procs());
}

}  // namespace
