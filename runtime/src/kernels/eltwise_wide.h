/* The bodies of eltwise_x86.h's tables as templates over a vector type V
 * (Avx2 or Avx512 below); included by the files built for those extensions
 * only, and all of it local to the including file, so no body built for one
 * extension can stand in for another at link time.  Whole vectors, two per
 * step where the body is short; the last few elements go through one more
 * vector in a buffer of their own. */
#ifndef KESTRUNE_KERNELS_ELTWISE_WIDE_H
#define KESTRUNE_KERNELS_ELTWISE_WIDE_H

#include <immintrin.h>
#include <stdint.h>

#include <string.h>

#include "kernels/eltwise_x86.h"
#include "kernels/exp_table.h"

namespace kestrune {
namespace {

#ifdef __AVX2__
struct Avx2 {
    using F = __m256;
    using I = __m256i;
    using M = __m256;
    static constexpr int lanes = 8;
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static I iload(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void istore(int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
    static F dup(float v) { return _mm256_set1_ps(v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static F neg(F a) { return _mm256_xor_ps(_mm256_set1_ps(-0.0f), a); }
    /* Ordered comparisons: false for a NaN lane, as in the scalar tests. */
    static M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F select(M m, F yes, F no) { return _mm256_blendv_ps(no, yes, m); }
    /* Each lane times k in double precision, rounded back to float. */
    static F scale_in_double(F p, double k)
    {
        const __m256d kk = _mm256_set1_pd(k);
        const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(p)), kk));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)), kk));
        return _mm256_set_m128(hi, lo);
    }
    static F max(F a, F b) { return _mm256_max_ps(a, b); }

    /* Double lanes, for exp: the halves of a vector widened, and back. */
    using D = __m256d;
    static D dlo(F p) { return _mm256_cvtps_pd(_mm256_castps256_ps128(p)); }
    static D dhi(F p) { return _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)); }
    static F join(D lo, D hi) { return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)); }
    static D ddup(double v) { return _mm256_set1_pd(v); }
    static D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D fmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    static D fmsub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
    /* table[k & 31] + k * 2^47 on each lane's low bits k, as doubles. */
    static D scale(D k, const uint64_t* table)
    {
        const __m256i ki = _mm256_castpd_si256(k);
        const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table),
                                                 _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
        return _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 47)));
    }
};
#endif

#ifdef __AVX512F__
struct Avx512 {
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;
    static constexpr int lanes = 16;
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static I iload(const int32_t* p) { return _mm512_loadu_si512(p); }
    static void istore(int32_t* p, I v) { _mm512_storeu_si512(p, v); }
    static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
    static F dup(float v) { return _mm512_set1_ps(v); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F abs(F a) { return _mm512_abs_ps(a); }
    static F neg(F a) { return _mm512_xor_ps(_mm512_set1_ps(-0.0f), a); }
    static M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static M ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static F select(M m, F yes, F no) { return _mm512_mask_blend_ps(m, no, yes); }
    static F scale_in_double(F p, double k)
    {
        const __m512d kk = _mm512_set1_pd(k);
        const __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(p)), kk));
        const __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(p, 1)), kk));
        return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
    }
    static F max(F a, F b) { return _mm512_max_ps(a, b); }

    /* The masked forms with every lane set: GCC 12 warns that the plain
     * forms read an undefined source once inlined here. */
    using D = __m512d;
    static D dlo(F p) { return _mm512_maskz_cvtps_pd(0xff, _mm512_maskz_extractf32x8_ps(0xff, p, 0)); }
    static D dhi(F p) { return _mm512_maskz_cvtps_pd(0xff, _mm512_maskz_extractf32x8_ps(0xff, p, 1)); }
    static F join(D lo, D hi)
    {
        return _mm512_maskz_insertf32x8(0xffff, _mm512_castps256_ps512(_mm512_maskz_cvtpd_ps(0xff, lo)),
                                        _mm512_maskz_cvtpd_ps(0xff, hi), 1);
    }
    static D ddup(double v) { return _mm512_set1_pd(v); }
    static D dsub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
    static D fmsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
    static D scale(D k, const uint64_t* table)
    {
        const __m512i ki = _mm512_castpd_si512(k);
        const __m512i t = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xff,
                                                      _mm512_and_si512(ki, _mm512_set1_epi64(31)), table, 8);
        return _mm512_castsi512_pd(_mm512_add_epi64(t, _mm512_maskz_slli_epi64(0xff, ki, 47)));
    }
};
#endif

/* ---- the operations ------------------------------------------------------- */

struct Add {
    template <class V> static typename V::F on(typename V::F a, typename V::F b) { return V::add(a, b); }
};
struct Subtract {
    template <class V> static typename V::F on(typename V::F a, typename V::F b) { return V::sub(a, b); }
};
struct Multiply {
    template <class V> static typename V::F on(typename V::F a, typename V::F b) { return V::mul(a, b); }
};
struct Divide {
    template <class V> static typename V::F on(typename V::F a, typename V::F b) { return V::div(a, b); }
};

/* The activations of activation_ops.h lane by lane: the same tests in the
 * same order, so NaN and -0 take the scalar functor's branch. */
template <class V>
struct Lanes {
    using F = typename V::F;
    static F relu(F x) { return V::select(V::le(x, V::dup(0.0f)), V::dup(0.0f), x); }
    static F relu6(F x)
    {
        const F upper = V::select(V::ge(x, V::dup(6.0f)), V::dup(6.0f), x);
        return V::select(V::le(x, V::dup(0.0f)), V::dup(0.0f), upper);
    }
    static F sigmoid_fast(F x) { return V::div(V::dup(1.0f), V::add(V::abs(x), V::dup(1.0f))); }
    static F swish(F x)
    {
        F t = V::add(x, V::dup(3.0f));
        t = V::select(V::lt(t, V::dup(0.0f)), V::dup(0.0f), t);
        t = V::select(V::gt(t, V::dup(6.0f)), V::dup(6.0f), t);
        return V::scale_in_double(V::mul(x, t), 0.166666667);
    }
    static F leaky(F x, F alpha) { return V::select(V::lt(x, V::dup(0.0f)), V::mul(alpha, x), x); }
    static F prelu(F x, F s) { return V::select(V::gt(x, V::dup(0.0f)), x, V::mul(s, x)); }
};

/* expf lane by lane with the bits of the C library's x86-64 expf where it
 * takes its FMA variant (a CPU with AVX2 and FMA, as these tables need):
 * k = x * 32/ln 2 rounded to even by adding 1.5 * 2^52 in one fused step,
 * r = x * 32/ln 2 - k fused, 2^(k/32) from exp_table.h's table, the cubic in
 * the same fused steps, one rounding to float; past the cubic's range the
 * library's values (exp_table.h).  (A library told by GLIBC_TUNABLES to
 * ignore FMA takes its other variant, which differs in the last bit of a
 * few values.) */
template <class V>
typename V::D exp_double(typename V::D x)
{
    using namespace expf_detail;
    const typename V::D shift = V::ddup(0x1.8p52);
    const typename V::D kd = V::fmadd(x, V::ddup(kInvLn2N), shift);
    const typename V::D s = V::scale(kd, kTwoToTheI32ndLessIndex.v);
    const typename V::D r = V::fmsub(V::ddup(kInvLn2N), x, V::dsub(kd, shift));
    const typename V::D p = V::fmadd(r, V::ddup(kC0), V::ddup(kC1));
    const typename V::D q = V::fmadd(r, V::ddup(kC2), V::ddup(1.0));
    return V::dmul(V::fmadd(p, V::dmul(r, r), q), s);
}

template <class V>
typename V::F exp_lanes(typename V::F x)
{
    using namespace expf_detail;
    typename V::F y = V::join(exp_double<V>(V::dlo(x)), exp_double<V>(V::dhi(x)));
    y = V::select(V::lt(x, V::dup(kSmallestBelow)), V::dup(0x1p-149f), y);
    y = V::select(V::lt(x, V::dup(kZeroBelow)), V::dup(0.0f), y);
    return V::select(V::gt(x, V::dup(kInfinityAbove)), V::dup(__builtin_inff()), y);
}

/* ---- bodies -------------------------------------------------------------- */

/* Form 0: a op b; 1: a op v; 2: v op b.  The first operand is loaded first
 * (it decides which NaN an operation on two NaNs returns). */
template <class V, class Op, int Form>
void binary(float* out, int32_t count, const float* a, const float* b, float v)
{
    using F = typename V::F;
    const F vv = V::dup(v);
    auto first = [&](int32_t i) { return Form == 2 ? vv : V::load(a + i); };
    auto second = [&](int32_t i) { return Form == 1 ? vv : V::load(b + i); };
    int32_t i = 0;
    for (; i + 2 * V::lanes <= count; i += 2 * V::lanes) {
        const F a0 = first(i), b0 = second(i);
        const F a1 = first(i + V::lanes), b1 = second(i + V::lanes);
        const F x0 = Op::template on<V>(a0, b0), x1 = Op::template on<V>(a1, b1);
        V::store(out + i, x0);
        V::store(out + i + V::lanes, x1);
    }
    for (; i + V::lanes <= count; i += V::lanes)
        V::store(out + i, Op::template on<V>(first(i), second(i)));
    if (i < count) {
        const size_t rest = (size_t)(count - i) * sizeof(float);
        float ta[V::lanes] = {}, tb[V::lanes] = {}, to[V::lanes];
        if (Form != 2)
            memcpy(ta, a + i, rest);
        if (Form != 1)
            memcpy(tb, b + i, rest);
        const F x = Form == 2 ? vv : V::load(ta);
        const F y = Form == 1 ? vv : V::load(tb);
        V::store(to, Op::template on<V>(x, y));
        memcpy(out + i, to, rest);
    }
}

template <class V>
void add_i32(int32_t* out, int32_t count, const int32_t* a, const int32_t* b)
{
    int32_t i = 0;
    for (; i + V::lanes <= count; i += V::lanes)
        V::istore(out + i, V::iadd(V::iload(a + i), V::iload(b + i)));
    if (i < count) {
        const size_t rest = (size_t)(count - i) * sizeof(int32_t);
        int32_t ta[V::lanes] = {}, tb[V::lanes] = {}, to[V::lanes];
        memcpy(ta, a + i, rest);
        memcpy(tb, b + i, rest);
        V::istore(to, V::iadd(V::iload(ta), V::iload(tb)));
        memcpy(out + i, to, rest);
    }
}

/* out[i] = vec(in[i]) lane by lane. */
template <class V, class Vec>
inline void unary(float* out, int32_t count, const float* in, Vec vec)
{
    int32_t i = 0;
    for (; i + V::lanes <= count; i += V::lanes)
        V::store(out + i, vec(V::load(in + i)));
    if (i < count) {
        const size_t rest = (size_t)(count - i) * sizeof(float);
        float t[V::lanes] = {};
        memcpy(t, in + i, rest);
        V::store(t, vec(V::load(t)));
        memcpy(out + i, t, rest);
    }
}

template <class V>
void relu(float* out, int32_t count, const float* in)
{
    unary<V>(out, count, in, [](typename V::F x) { return Lanes<V>::relu(x); });
}
template <class V>
void relu6(float* out, int32_t count, const float* in)
{
    unary<V>(out, count, in, [](typename V::F x) { return Lanes<V>::relu6(x); });
}
template <class V>
void sigmoid_fast(float* out, int32_t count, const float* in)
{
    unary<V>(out, count, in, [](typename V::F x) { return Lanes<V>::sigmoid_fast(x); });
}
template <class V>
void exponential(float* out, int32_t count, const float* in)
{
    unary<V>(out, count, in, [](typename V::F x) { return exp_lanes<V>(x); });
}

/* 1 / (exp(-x) + 1). */
template <class V>
void sigmoid(float* out, int32_t count, const float* in)
{
    unary<V>(out, count, in, [](typename V::F x) {
        const typename V::F one = V::dup(1.0f);
        return V::div(one, V::add(exp_lanes<V>(V::neg(x)), one));
    });
}

/* One softmax row as the portable body computes it: m the row's maximum (a
 * NaN in front taken as m, any other NaN skipped: either way every output is
 * then NaN), e = exp(x - m) written out and added in double in order, each
 * divided by the sum rounded to float.  The lanes past the row hold
 * -infinity, whose exp, 0, adds nothing. */
template <class V>
void softmax(float* out, int32_t n, const float* in)
{
    using F = typename V::F;
    const int32_t whole = n - n % V::lanes;
    const size_t rest = (size_t)(n - whole) * sizeof(float);
    alignas(64) float part[V::lanes];
    F vm = V::dup(in[0]);
    for (int32_t i = 0; i < whole; i += V::lanes)
        vm = V::max(V::load(in + i), vm); /* a NaN loaded gives vm */
    if (rest) {
        for (float& v : part)
            v = -__builtin_inff();
        memcpy(part, in + whole, rest);
        vm = V::max(V::load(part), vm);
    }
    alignas(64) float lanes[V::lanes];
    V::store(lanes, vm);
    float m = lanes[0];
    for (int k = 1; k < V::lanes; ++k)
        m = lanes[k] > m ? lanes[k] : m;
    if (in[0] != in[0])
        m = in[0];
    const F mv = V::dup(m);
    double sum = 0.0;
    for (int32_t i = 0; i < whole; i += V::lanes) {
        V::store(out + i, exp_lanes<V>(V::sub(V::load(in + i), mv)));
        for (int k = 0; k < V::lanes; ++k)
            sum += out[i + k];
    }
    if (rest) {
        V::store(part, exp_lanes<V>(V::sub(V::load(part), mv)));
        for (int k = 0; k < V::lanes; ++k)
            sum += part[k];
    }
    const F s = V::dup((float)sum);
    for (int32_t i = 0; i < whole; i += V::lanes)
        V::store(out + i, V::div(V::load(out + i), s));
    if (rest) {
        V::store(part, V::div(V::load(part), s));
        memcpy(out + whole, part, rest);
    }
}

template <class V>
void swish(float* out, int32_t count, const float* in)
{
    unary<V>(out, count, in, [](typename V::F x) { return Lanes<V>::swish(x); });
}
template <class V>
void leaky_relu(float* out, int32_t count, const float* in, float alpha)
{
    const typename V::F a = V::dup(alpha);
    unary<V>(out, count, in, [a](typename V::F x) { return Lanes<V>::leaky(x, a); });
}

template <class V>
void prelu(float* out, int32_t rows, const float* in, int32_t k, const float* slope)
{
    for (int32_t r = 0; r < rows; ++r) {
        const float* x = in + static_cast<int64_t>(r) * k;
        float* y = out + static_cast<int64_t>(r) * k;
        int32_t j = 0;
        for (; j + V::lanes <= k; j += V::lanes)
            V::store(y + j, Lanes<V>::prelu(V::load(x + j), V::load(slope + j)));
        if (j < k) {
            const size_t rest = (size_t)(k - j) * sizeof(float);
            float tx[V::lanes] = {}, ts[V::lanes] = {};
            memcpy(tx, x + j, rest);
            memcpy(ts, slope + j, rest);
            V::store(tx, Lanes<V>::prelu(V::load(tx), V::load(ts)));
            memcpy(y + j, tx, rest);
        }
    }
}

/* The table of V's bodies. */
template <class V>
constexpr eltwise_wide_table table()
{
    return eltwise_wide_table{
        {{binary<V, Add, 0>, binary<V, Add, 1>, binary<V, Add, 2>},
         {binary<V, Subtract, 0>, binary<V, Subtract, 1>, binary<V, Subtract, 2>},
         {binary<V, Multiply, 0>, binary<V, Multiply, 1>, binary<V, Multiply, 2>},
         {binary<V, Divide, 0>, binary<V, Divide, 1>, binary<V, Divide, 2>}},
        add_i32<V>,
        relu<V>,
        relu6<V>,
        sigmoid_fast<V>,
        swish<V>,
        leaky_relu<V>,
        prelu<V>,
        exponential<V>,
        sigmoid<V>,
        softmax<V>,
    };
}

} // namespace
} // namespace kestrune

#endif
