// The element-wise kernels never read outside their operands: every count
// from 0 past two of the widest vectors, each operand and the output against
// an inaccessible page of its own (guard_page.h), through the entry (NEON,
// or the widest x86-64 body KESTRUNE_KERNELS leaves), the wide x86-64
// tables the CPU has and the portable bodies; results against a
// double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "guard_page.h"
#include "kernels/kernels.h"
#include "kernels/portable.h"
#include "wide_bodies.h"
#if defined(__x86_64__)
#include "kernels/eltwise_x86.h"
#endif

namespace {

// The same constant sizes every guard block below in bytes (count times four), so it bounds float
// and int32 operands alike; the int8 test uses at most a quarter of each block.
constexpr int32_t kMaxCount = 70;  // two 16-lane vectors and more, every tail

// Operands a and b (b only for the binary forms), each ending at a guard page.
struct Operands {
    // Three separate blocks, so a read past the end of a or b, or a write past the end of out,
    // reaches that operand's own guard page rather than a neighbouring buffer.
    guard::Block a{kMaxCount * 4}, b{kMaxCount * 4}, out{kMaxCount * 4};
};

// Returns n values, each with magnitude in [0.25, 9) and a random sign; n of 0 gives an empty
// vector.
std::vector<float> floats(std::mt19937& rng, int32_t n)
{
    // Away from zero: every value may be a divisor.
    std::uniform_real_distribution<float> d(0.25f, 9.0f);
    // Each element takes one sign draw and then exactly one magnitude draw, whichever branch the
    // sign picks.
    std::bernoulli_distribution sign(0.5);
    std::vector<float> v((size_t)n);
    for (auto& e : v)
        e = sign(rng) ? d(rng) : -d(rng);
    return v;
}

// op 0 add, 1 subtract, 2 multiply, 3 divide; form 0 a op b, 1 a op v,
// 2 v op b.  A float operation rounds the exact result once; the double
// result rounded to float is the same.
float reference(int op, double x, double y)
{
    // With operands drawn as above, the sum, difference and product are exact in double. Rounding
    // that once to float therefore gives the float operation's result; for example 2.5 * -3.0 is
    // -7.5.
    switch (op) {
    case 0: return (float)(x + y);
    case 1: return (float)(x - y);
    case 2: return (float)(x * y);
    // Op 3 and any other code divide; the divisors never come near zero because floats() keeps
    // them at or above 0.25 in magnitude.
    default: return (float)(x / y);
    }
}

using Binary = std::function<void(float* out, int32_t n, const float* a, const float* b, float v)>;

// One callable under test: op and form pick the reference and which of a, b and v are used; run
// adapts each kernel's own signature to Binary.
struct BinaryBody {
    std::string name;
    int op, form;
    Binary run;
};

// Six bodies for each of the four ops (entry and portable in each of the three forms), then, on
// x86-64, twelve more for each wide table.
std::vector<BinaryBody> binary_bodies()
{
    std::vector<BinaryBody> v;
    using Array = void (*)(float*, int32_t, const float*, const float*);
    using Scalar = void (*)(float*, int32_t, const float*, float);
    using First = void (*)(float*, int32_t, float, const float*);
    // All five tables below follow reference()'s op order, 0 add to 3 divide; reordering one of
    // them pairs a kernel with the wrong reference.
    const Array entries[4] = {kernel_bias_add_f32, kernel_subtract_f32, kernel_multiply_f32,
                              kernel_divide_f32};
    const Array portables[4] = {add_f32_portable, subtract_f32_portable, multiply_f32_portable,
                                divide_f32_portable};
    const Scalar scalar_entries[4] = {kernel_add_scalar_f32, kernel_subtract_scalar_f32,
                                      kernel_multiply_scalar_f32, kernel_divide_scalar_f32};
    const Scalar scalar_portables[4] = {add_scalar_f32_portable, subtract_scalar_f32_portable,
                                        multiply_scalar_f32_portable,
                                        divide_scalar_f32_portable};
    const First first_portables[4] = {add_scalar_rev_f32_portable,
                                      subtract_scalar_rev_f32_portable,
                                      multiply_scalar_rev_f32_portable,
                                      divide_scalar_rev_f32_portable};
    for (int op = 0; op < 4; ++op) {
        const std::string n = std::to_string(op);
        Array e = entries[op], p = portables[op];
        Scalar se = scalar_entries[op], sp = scalar_portables[op];
        First fp = first_portables[op];
        // Each form's wrapper drops the operand that form does not use: form 0 ignores v, form 1
        // ignores b, and form 2 ignores a.
        v.push_back({"entry " + n, op, 0,
                     [e](float* o, int32_t c, const float* a, const float* b, float) { e(o, c, a, b); }});
        v.push_back({"portable " + n, op, 0,
                     [p](float* o, int32_t c, const float* a, const float* b, float) { p(o, c, a, b); }});
        v.push_back({"scalar entry " + n, op, 1,
                     [se](float* o, int32_t c, const float* a, const float*, float x) { se(o, c, a, x); }});
        v.push_back({"scalar portable " + n, op, 1,
                     [sp](float* o, int32_t c, const float* a, const float*, float x) { sp(o, c, a, x); }});
        // The value-first entry takes the op index rather than a per-op pointer, so the lambda
        // captures op itself.
        v.push_back({"value first entry " + n, op, 2,
                     [op](float* o, int32_t c, const float*, const float* b, float x) {
                         binary_value_first_f32(op, o, c, x, b);
                     }});
        v.push_back({"value first portable " + n, op, 2,
                     [fp](float* o, int32_t c, const float*, const float* b, float x) { fp(o, c, x, b); }});
    }
#if defined(__x86_64__)
    // Each element of tables is called to obtain its table; index 0 is labelled avx2 and any later
    // index avx512, and binary[op][form] uses the same op and form numbering as the reference.
    const auto tables = wide_bodies(WIDE_BODIES(kestrune::eltwise_table));
    for (size_t t = 0; t < tables.size(); ++t)
        for (int op = 0; op < 4; ++op)
            for (int form = 0; form < 3; ++form)
                v.push_back({std::string(t ? "avx512 " : "avx2 ") + std::to_string(op) + "/" +
                                 std::to_string(form),
                             op, form, tables[t]()->binary[op][form]});
#endif
    return v;
}

TEST(EltwiseEdges, FloatBinaryBodiesAgainstTheGuardPage)
{
    // The blocks are reused for every body and count; each place() call replaces what the previous
    // case left.
    Operands g;
    // Stops before any placement if a guarded block could not be set up.
    ASSERT_TRUE(g.a.ok() && g.b.ok() && g.out.ok());
    // A fixed seed makes the operand values, and so any failure, reproducible from run to run.
    std::mt19937 rng(3);
    int64_t cases = 0;
    for (const BinaryBody& body : binary_bodies())
        for (int32_t n = 0; n <= kMaxCount; ++n) {
            const std::vector<float> av = floats(rng, n), bv = floats(rng, n);
            const float v = 1.75f;
            const float* a = g.a.place(av);
            const float* b = g.b.place(bv);
            // The output starts zero-filled and has its own guard, so a store past element n-1
            // faults instead of passing silently.
            float* out = g.out.place(std::vector<float>((size_t)n, 0.0f));
            // Form 2 gets a null a and form 1 a null b, so a body that touches the operand its
            // form ignores faults rather than reading stale data.
            body.run(out, n, body.form == 2 ? nullptr : a, body.form == 1 ? nullptr : b, v);
            ++cases;
            for (int32_t i = 0; i < n; ++i) {
                // In form 2 the value is the left operand; in form 1, set on the next line, it is
                // the right one.
                const double x = body.form == 2 ? v : av[(size_t)i];
                const double y = body.form == 1 ? v : bv[(size_t)i];
                // The comparison is exact, and the test stops at the first mismatch, naming the
                // body, count and index.
                ASSERT_EQ(out[i], reference(body.op, x, y)) << body.name << " count " << n << " at " << i;
            }
        }
    // Each body runs kMaxCount + 1 counts, from 0 to 70.
    printf("float element-wise cases: %lld\n", (long long)cases);
}

// The float activations' tables and entries: each value by its rule in
// double precision (swish as x * clamp(x + 3, 0, 6) / 6 within an ulp).
double activation(int code, double x, double alpha)
{
    // Worked values: code 2 at x = 3 gives 1/4 = 0.25; code 3 at x = -1 gives -1 * min(max(2, 0),
    // 6) / 6 = -1/3; code 1 at x = 7.5 gives 6.
    switch (code) {
    case 0: return x <= 0.0 ? 0.0 : x;
    case 1: return x <= 0.0 ? 0.0 : x >= 6.0 ? 6.0 : x;
    case 2: return 1.0 / (std::fabs(x) + 1.0);
    case 3: return x * std::fmin(std::fmax(x + 3.0, 0.0), 6.0) / 6.0;
    // Code 4 and any higher code take the leaky rule; the test passes an alpha of 0.25, the same
    // slope the leaky bodies fix.
    default: return x < 0.0 ? alpha * x : x;
    }
}

using Unary = std::function<void(float* out, int32_t n, const float* in)>;

struct UnaryBody {
    std::string name;
    int code;
    Unary run;
};

// Ten entry and portable bodies, then five more per wide table on x86-64; the leaky wrappers fix
// the slope at 0.25 to match the test's alpha.
std::vector<UnaryBody> unary_bodies()
{
    std::vector<UnaryBody> v = {
        {"relu entry", 0, kernel_relu_f32},
        {"relu portable", 0, relu_f32_portable},
        {"relu6 entry", 1, kernel_relu6_f32},
        {"relu6 portable", 1, relu6_f32_portable},
        {"sigmoid_fast entry", 2, kernel_sigmoid_fast_f32},
        {"sigmoid_fast portable", 2, sigmoid_fast_f32_portable},
        {"swish entry", 3, kernel_swish_f32},
        {"swish portable", 3, swish_f32_portable},
        {"leaky entry", 4, [](float* o, int32_t n, const float* x) { kernel_leaky_relu_f32(o, n, x, 0.25f); }},
        {"leaky portable", 4, [](float* o, int32_t n, const float* x) { leaky_relu_f32_portable(o, n, x, 0.25f); }},
    };
#if defined(__x86_64__)
    const auto tables = wide_bodies(WIDE_BODIES(kestrune::eltwise_table));
    for (size_t t = 0; t < tables.size(); ++t) {
        // The table is fetched once and captured by the leaky lambda, which calls through it
        // later.
        const kestrune::eltwise_wide_table* w = tables[t]();
        const std::string isa = t ? "avx512 " : "avx2 ";
        v.push_back({isa + "relu", 0, w->relu});
        v.push_back({isa + "relu6", 1, w->relu6});
        v.push_back({isa + "sigmoid_fast", 2, w->sigmoid_fast});
        v.push_back({isa + "swish", 3, w->swish});
        v.push_back({isa + "leaky", 4, [w](float* o, int32_t n, const float* x) { w->leaky_relu(o, n, x, 0.25f); }});
    }
#endif
    return v;
}

TEST(EltwiseEdges, FloatActivationBodiesAgainstTheGuardPage)
{
    Operands g;
    // The unary bodies read only a and write out, so b goes unchecked here.
    ASSERT_TRUE(g.a.ok() && g.out.ok());
    std::mt19937 rng(4);
    int64_t cases = 0;
    for (const UnaryBody& body : unary_bodies())
        for (int32_t n = 0; n <= kMaxCount; ++n) {
            const std::vector<float> xv = floats(rng, n);
            const float* x = g.a.place(xv);
            float* out = g.out.place(std::vector<float>((size_t)n, 0.0f));
            body.run(out, n, x);
            ++cases;
            for (int32_t i = 0; i < n; ++i) {
                const double want = activation(body.code, xv[(size_t)i], 0.25);
                // The tolerance mixes absolute and relative error: 1e-6 near zero, and 7e-6 for a
                // wanted value of 6.
                ASSERT_NEAR(out[i], want, 1e-6 * (1.0 + std::fabs(want)))
                    << body.name << " count " << n << " at " << i;
            }
        }
    printf("float activation cases: %lld\n", (long long)cases);
}

// Row after row of prelu: the slopes and the last row end at guard pages.
TEST(EltwiseEdges, PreluBodiesAgainstTheGuardPage)
{
    using Prelu = void (*)(float*, int32_t, const float*, int32_t, const float*);
    std::vector<std::pair<std::string, Prelu>> bodies = {{"entry", kernel_prelu_f32},
                                                         {"portable", prelu_f32_portable}};
#if defined(__x86_64__)
    const auto tables = wide_bodies(WIDE_BODIES(kestrune::eltwise_table));
    for (size_t t = 0; t < tables.size(); ++t)
        bodies.push_back({t ? "avx512" : "avx2", tables[t]()->prelu});
#endif
    // The input and output hold up to three rows of kMaxCount floats; the slopes hold one row.
    guard::Block in(3 * kMaxCount * 4), slope(kMaxCount * 4), out(3 * kMaxCount * 4);
    ASSERT_TRUE(in.ok() && slope.ok() && out.ok());
    std::mt19937 rng(6);
    int64_t cases = 0;
    for (const auto& body : bodies)
        for (int32_t rows = 1; rows <= 3; ++rows)
            for (int32_t k = 0; k <= kMaxCount; ++k) {
                // Every row shares the same k slopes.
                const std::vector<float> xv = floats(rng, rows * k), sv = floats(rng, k);
                const float* x = in.place(xv);
                const float* s = slope.place(sv);
                float* o = out.place(std::vector<float>((size_t)(rows * k), 0.0f));
                body.second(o, rows, x, k, s);
                ++cases;
                for (int32_t i = 0; i < rows * k; ++i) {
                    const double v = xv[(size_t)i];
                    // Column i % k picks the slope; for example, with k of 3, index 4 uses slope
                    // 1. The double product of two floats is exact, so a single rounding gives the
                    // float result, hence the exact comparison.
                    const float want = (float)(v > 0.0 ? v : v * (double)sv[(size_t)(i % k)]);
                    ASSERT_EQ(o[i], want) << body.first << " rows " << rows << " k " << k << " at " << i;
                }
            }
    printf("prelu cases: %lld\n", (long long)cases);
}

TEST(EltwiseEdges, Int32AddBodiesAgainstTheGuardPage)
{
    using Add = void (*)(int32_t*, int32_t, const int32_t*, const int32_t*);
    std::vector<std::pair<std::string, Add>> bodies = {{"entry", kernel_bias_add_i32},
                                                       {"portable", bias_add_i32_portable}};
#if defined(__x86_64__)
    const auto tables = wide_bodies(WIDE_BODIES(kestrune::eltwise_table));
    for (size_t t = 0; t < tables.size(); ++t)
        bodies.push_back({t ? "avx512" : "avx2", tables[t]()->add_i32});
#endif
    // The int32 operands reuse the float-sized blocks, since both element types take four bytes.
    Operands g;
    std::mt19937 rng(7);
    // With each operand within a million in magnitude, no sum can overflow int32, so the plain C++
    // sum is the exact reference.
    std::uniform_int_distribution<int32_t> d(-1000000, 1000000);
    int64_t cases = 0;
    for (const auto& body : bodies)
        for (int32_t n = 0; n <= kMaxCount; ++n) {
            std::vector<int32_t> av((size_t)n), bv((size_t)n);
            for (int32_t i = 0; i < n; ++i) {
                av[(size_t)i] = d(rng);
                bv[(size_t)i] = d(rng);
            }
            const int32_t* a = g.a.place(av);
            const int32_t* b = g.b.place(bv);
            int32_t* o = g.out.place(std::vector<int32_t>((size_t)n, 0));
            body.second(o, n, a, b);
            ++cases;
            for (int32_t i = 0; i < n; ++i)
                ASSERT_EQ(o[i], av[(size_t)i] + bv[(size_t)i]) << body.first << " count " << n;
        }
    printf("INT32 add cases: %lld\n", (long long)cases);
}

// INT8 add and multiply (the eight-lane kernels and their portable bodies):
// the real-valued result requantised, within one step of the double
// reference (the kernels round their partial results their own way).
TEST(EltwiseEdges, Int8BodiesAgainstTheGuardPage)
{
    const float sa = 0.05f, sb = 0.03f, so = 0.07f;
    const int32_t za = 3, zb = -5, zo = 2;
    // Each record points at a single zero point and a single scale; the output's record is passed
    // as the third parameter record.
    const nn_quant_params qa = {1, &za, 1, &sa, 1, NN_TYPE_I8};
    const nn_quant_params qb = {1, &zb, 1, &sb, 1, NN_TYPE_I8};
    const nn_quant_params qo = {1, &zo, 1, &so, 1, NN_TYPE_I8};
    using Kernel = void (*)(void*, int32_t, const void*, const void*, const nn_quant_params*,
                            const nn_quant_params*, const nn_quant_params*);
    struct Body {
        const char* name;
        bool multiply;
        Kernel run;
    };
    // The portable wrappers are captureless lambdas, so they convert to the plain Kernel pointer;
    // they cast the void pointers to int8.
    const Body bodies[] = {
        {"add entry", false, kernel_add_quant},
        {"add portable", false,
         [](void* o, int32_t n, const void* a, const void* b, const nn_quant_params* x,
            const nn_quant_params* y, const nn_quant_params* z) {
             add_i8_portable((int8_t*)o, n, (const int8_t*)a, (const int8_t*)b, x, y, z);
         }},
        {"multiply entry", true, kernel_multiply_quant},
        {"multiply portable", true,
         [](void* o, int32_t n, const void* a, const void* b, const nn_quant_params* x,
            const nn_quant_params* y, const nn_quant_params* z) {
             multiply_i8_portable((int8_t*)o, n, (const int8_t*)a, (const int8_t*)b, x, y, z);
         }},
    };
    Operands g;
    std::mt19937 rng(8);
    // Drawn as int and narrowed, because the standard does not permit uniform_int_distribution
    // over char-sized types.
    std::uniform_int_distribution<int> d(-128, 127);
    int64_t cases = 0;
    for (const Body& body : bodies)
        for (int32_t n = 0; n <= kMaxCount; ++n) {
            std::vector<int8_t> av((size_t)n), bv((size_t)n);
            for (int32_t i = 0; i < n; ++i) {
                av[(size_t)i] = (int8_t)d(rng);
                bv[(size_t)i] = (int8_t)d(rng);
            }
            const int8_t* a = g.a.place(av);
            const int8_t* b = g.b.place(bv);
            int8_t* o = g.out.place(std::vector<int8_t>((size_t)n, 0));
            body.run(o, n, a, b, &qa, &qb, &qo);
            ++cases;
            for (int32_t i = 0; i < n; ++i) {
                // Dequantisation: a of 23 gives about 0.05 * (23 - 3) = 1.0, and b of -15 gives
                // about 0.03 * (-15 + 5) = -0.3.
                const double x = sa * (double)(av[(size_t)i] - za), y = sb * (double)(bv[(size_t)i] - zb);
                const double real = body.multiply ? x * y : x + y;
                // Continuing the example: the add gives 0.7 / 0.07 = 10, plus 2, which is 12; the
                // multiply gives -0.3 / 0.07, about -4.29, rounded to -4, plus 2, which is -2.
                // Both are clamped to [-128, 127].
                const double want = std::fmin(127.0, std::fmax(-128.0, std::nearbyint(real / so) + zo));
                // One step either way is accepted, because the kernels round their intermediate
                // results their own way.
                ASSERT_NEAR((double)o[i], want, 1.0) << body.name << " count " << n << " at " << i;
            }
        }
    printf("INT8 element-wise cases: %lld\n", (long long)cases);
}

}  // namespace
