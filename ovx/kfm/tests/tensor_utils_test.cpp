// Element counts, top-1 and picture loading on tensors of a stand-in graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder.h"
#include "image_fixtures.h"
#include "kestrune/nn.h"
#include "ovx/ovx_kfm.h"

namespace {

// A graph of one host tensor, set up so its bytes can be read back.
class OneTensor {
public:
    // Eight-bit types get an affine quantisation of scale 1, so each stored byte is the value
    // itself and the tests can compare raw bytes.
    OneTensor(std::vector<uint32_t> sizes, int32_t type, int32_t fmt = OVXLIB_FMT_NHWC)
    {
        context_ = vsi_nn_CreateContext();
        graph_ = vsi_nn_CreateGraph(context_, 0, 0);
        ovxlib_tensor_attr a{};
        for (size_t i = 0; i < sizes.size(); ++i)
            a.sizes[i] = sizes[i];
        a.dim_count = static_cast<uint32_t>(sizes.size());
        a.type = type;
        a.fmt = fmt;
        if (type == OVXLIB_TYPE_UINT8 || type == OVXLIB_TYPE_INT8) {
            a.quant.type = OVXLIB_QUANT_AFFINE;
            a.quant.scale = 1.0f;
        }
        id_ = vsi_nn_AddTensor(graph_, OVXLIB_AUTO_ID, &a, nullptr);
        EXPECT_NE(id_, OVXLIB_NO_TENSOR);
        // Setup runs once, after the single tensor is added; fill and bytes depend on it.
        EXPECT_EQ(vsi_nn_SetupGraph(graph_, 0), 0);
    }
    ~OneTensor()
    {
        vsi_nn_ReleaseGraph(&graph_);
        vsi_nn_ReleaseContext(&context_);
    }
    ovxlib_graph* graph() { return graph_; }
    ovxlib_tensor* tensor() { return vsi_nn_GetTensor(graph_, id_); }
    // ASSERT in a void member ends only this helper on failure; the calling test goes on.
    void fill(const void* bytes) { ASSERT_EQ(vsi_nn_CopyDataToTensor(graph_, tensor(), bytes), 0); }
    std::vector<uint8_t> bytes()
    {
        // The converted copy belongs to the caller and is freed with vsi_nn_Free once its
        // vsi_nn_tensor_bytes bytes have been copied out.
        uint8_t* p = vsi_nn_ConvertTensorToData(graph_, tensor());
        std::vector<uint8_t> v(p, p + vsi_nn_tensor_bytes(tensor()));
        vsi_nn_Free(p);
        return v;
    }
    std::vector<float> floats()
    {
        std::vector<uint8_t> b = bytes();
        // Four bytes per float32 element; a byte count that is not a multiple of 4 would leave its
        // last bytes uncopied into a shorter vector.
        std::vector<float> f(b.size() / 4);
        std::memcpy(f.data(), b.data(), b.size());
        return f;
    }

private:
    ovxlib_context* context_ = nullptr;
    ovxlib_graph* graph_ = nullptr;
    uint32_t id_ = OVXLIB_NO_TENSOR;
};

TEST(TensorVolume, ElementCountsAndBytesByType)
{
    ovxlib_tensor t{};
    // A null tensor counts as zero elements and zero bytes.
    EXPECT_EQ(vsi_nn_tensor_volume(nullptr), 0u);
    EXPECT_EQ(vsi_nn_tensor_bytes(nullptr), 0u);
    t.attr.type = OVXLIB_TYPE_FLOAT32;
    // With no dimensions the volume is the empty product, 1.
    EXPECT_EQ(vsi_nn_tensor_volume(&t), 1u);  // no dimensions
    EXPECT_EQ(vsi_nn_tensor_bytes(&t), 4u);
    t.attr.dim_count = 3;
    t.attr.sizes[0] = 3;
    t.attr.sizes[1] = 5;
    t.attr.sizes[2] = 7;
    t.attr.sizes[3] = 1000;  // beyond the dimension count
    // Only the first dim_count sizes count: 3 x 5 x 7 = 105, and the 1000 in sizes[3] is ignored.
    EXPECT_EQ(vsi_nn_tensor_volume(&t), 105u);
    // Each pair is a type code and the bytes per element the test expects for it; codes 0 and 99
    // both fall to one byte.
    const std::pair<int32_t, uint32_t> sizes[] = {{6, 4}, {7, 4}, {10, 4}, {4, 2}, {5, 2}, {15, 2}, {8, 8},
                                                  {9, 8}, {11, 8}, {2, 1},  {3, 1}, {0, 1}, {99, 1}};
    for (auto [type, size] : sizes) {
        t.attr.type = type;
        EXPECT_EQ(vsi_nn_tensor_bytes(&t), 105u * size) << "type " << type;
    }
    // 32-bit arithmetic: 2^16 x 2^16 wraps to 0.
    t.attr.dim_count = 2;
    t.attr.sizes[0] = t.attr.sizes[1] = 65536;
    // 65536 x 65536 = 2^32, which is 0 modulo 2^32.
    EXPECT_EQ(vsi_nn_tensor_volume(&t), 0u);
}

TEST(Argmax, FirstLargestAndItsScoreByType)
{
    {
        OneTensor t({3, 1}, OVXLIB_TYPE_FLOAT32);
        // Two equal maxima: the first, at index 1, must win.
        const float v[3] = {0.2f, 0.7f, 0.7f};
        t.fill(v);
        int32_t index = -1;
        float score = 0;
        EXPECT_EQ(vsi_nn_argmax(t.graph(), t.tensor(), &index, &score, sizeof score), 0);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(score, 0.7f);
        // A score of too few bytes: the index is stored all the same.
        index = -1;
        score = -5;
        // A two-byte score buffer is too small for a float, so the call fails with -1 and leaves
        // score at -5.
        EXPECT_EQ(vsi_nn_argmax(t.graph(), t.tensor(), &index, &score, 2), -1);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(score, -5);
        // Null outputs with a zero score size are accepted.
        EXPECT_EQ(vsi_nn_argmax(t.graph(), t.tensor(), nullptr, nullptr, 0), 0);
    }
    {
        OneTensor t({4}, OVXLIB_TYPE_UINT8);
        // 255 appears at indexes 1 and 3; the first is reported, and the expected score is
        // 255/256.
        const uint8_t v[4] = {3, 255, 128, 255};
        t.fill(v);
        int32_t index = -1;
        float score = 0;
        EXPECT_EQ(vsi_nn_argmax(t.graph(), t.tensor(), &index, &score, 4), 0);
        EXPECT_EQ(index, 1);
        // Exact float equality holds because 255/256 is exactly representable.
        EXPECT_EQ(score, 255.0f / 256.0f);
    }
    {
        OneTensor t({4}, OVXLIB_TYPE_INT8);
        const int8_t v[4] = {-128, 100, -1, 127};  // 127 wins compared signed
        t.fill(v);
        int32_t index = -1;
        float score = 0;
        EXPECT_EQ(vsi_nn_argmax(t.graph(), t.tensor(), &index, &score, 4), 0);
        EXPECT_EQ(index, 3);
        // Expected score for the signed maximum 127 is the same 255/256 as for an unsigned 255.
        EXPECT_EQ(score, 255.0f / 256.0f);
    }
    {
        OneTensor t({4}, OVXLIB_TYPE_INT32);
        const int32_t v[4] = {1, 9, 3, 4};
        t.fill(v);
        int32_t index = -1;
        float score = -1;
        // For this type the test expects index 0 and score 0 rather than the position of 9.
        EXPECT_EQ(vsi_nn_argmax(t.graph(), t.tensor(), &index, &score, 4), 0);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(score, 0.0f);
    }
    // A null graph and tensor fail with -1.
    EXPECT_EQ(vsi_nn_argmax(nullptr, nullptr, nullptr, nullptr, 4), -1);
}

// Pixels of a w x h picture, c interleaved components, no symmetry.
std::vector<uint8_t> pixels(int w, int h, int c)
{
    // Values follow (i*53 + 7) mod 251, so every byte is in 0..250 and neighbouring components
    // differ.
    std::vector<uint8_t> p(static_cast<size_t>(w * h * c));
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>((i * 53 + 7) % 251);
    return p;
}

std::vector<uint8_t> bmp(const std::vector<uint8_t>& px, int w, int h, int c)
{
    size_t size = 0;
    unsigned char* e = fixture_encode_bmp(px.data(), w, h, c, &size);
    std::vector<uint8_t> v(e, e + size);
    std::free(e);
    return v;
}

std::vector<uint8_t> pnm(const std::vector<uint8_t>& px, int w, int h, int c)
{
    // A binary PNM: P5 for one component, P6 for three, then width, height and a maximum value of
    // 255.
    std::string head = std::string(c == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> v(head.begin(), head.end());
    v.insert(v.end(), px.begin(), px.end());
    return v;
}

TEST(LoadImage, Uint8AndInt8TakeThePixelBytesUnchanged)
{
    const std::vector<uint8_t> px = pixels(4, 3, 3);
    for (int32_t type : {OVXLIB_TYPE_UINT8, OVXLIB_TYPE_INT8}) {
        // NHWC sizes run C, W, H, N, so this is a 4-wide, 3-high, 3-channel picture of 36 bytes.
        OneTensor t({3, 4, 3, 1}, type);  // NHWC [C, W, H, N]
        const std::vector<uint8_t> file = bmp(px, 4, 3, 3);
        EXPECT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), file.data(), file.size(), 0), 0);
        // No conversion for either 8-bit type: the tensor holds the decoded pixels as they are.
        EXPECT_EQ(t.bytes(), px);
    }
    // NCHW geometry: W, H, C from sizes 0, 1, 2; the pixel order stays interleaved.
    OneTensor t({4, 3, 3, 1}, OVXLIB_TYPE_UINT8, OVXLIB_FMT_NCHW);
    const std::vector<uint8_t> file = pnm(px, 4, 3, 3);
    // The same 36 bytes arrive through an NCHW tensor of sizes 4, 3, 3, 1 and a PNM file.
    EXPECT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), file.data(), file.size(), 0), 0);
    EXPECT_EQ(t.bytes(), px);
}

TEST(LoadImage, AnotherSizeIsResized)
{
    const std::vector<uint8_t> px = pixels(8, 6, 1);
    std::vector<uint8_t> want(4 * 3);
    // The reference helper returns nonzero on success; its 4 x 3 output is the expected tensor
    // content.
    ASSERT_NE(fixture_resize_uint8(px.data(), 8, 6, want.data(), 4, 3, 1), 0);
    OneTensor t({1, 4, 3, 1}, OVXLIB_TYPE_UINT8);
    const std::vector<uint8_t> file = pnm(px, 8, 6, 1);
    EXPECT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), file.data(), file.size(), 0), 0);
    EXPECT_EQ(t.bytes(), want);
}

TEST(LoadImage, Float32FlagsApplyInOrder)
{
    const std::vector<uint8_t> px = pixels(3, 2, 3);
    const std::vector<uint8_t> file = pnm(px, 3, 2, 3);
    struct Row {
        int flags;
        double (*f)(double);
    };
    const Row rows[] = {
        {0, [](double x) { return x; }},
        {NN_IMAGE_PROC_NORMALIZE, [](double x) { return x / 255.0; }},
        {NN_IMAGE_PROC_SIGNED_NORMALIZE, [](double x) { return x * 2.0 / 255.0 - 1.0; }},
        {NN_IMAGE_PROC_NORMALIZE | NN_IMAGE_PROC_SIGNED_NORMALIZE, [](double x) { return (x / 255.0) * 2.0 / 255.0 - 1.0; }},
    };
    for (const Row& r : rows) {
        // Three channels, 3 wide, 2 high: 18 floats, one per pixel component.
        OneTensor t({3, 3, 2, 1}, OVXLIB_TYPE_FLOAT32);
        ASSERT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), file.data(), file.size(), r.flags), 0);
        std::vector<float> got = t.floats();
        ASSERT_EQ(got.size(), px.size());
        for (size_t i = 0; i < px.size(); ++i)
            EXPECT_NEAR(got[i], r.f(px[i]), 1e-5) << "flags " << r.flags << " element " << i;
    }
    // Whitening over the whole volume, after normalising.
    OneTensor t({3, 3, 2, 1}, OVXLIB_TYPE_FLOAT32);
    ASSERT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), file.data(), file.size(),
                                       NN_IMAGE_PROC_NORMALIZE | NN_IMAGE_PROC_WHITENING), 0);
    double sum = 0, sq = 0;
    for (uint8_t p : px) {
        sum += p / 255.0;
        sq += (p / 255.0) * (p / 255.0);
    }
    // Mean and population deviation over all 18 normalised values.
    const double n = static_cast<double>(px.size()), mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
    std::vector<float> got = t.floats();
    for (size_t i = 0; i < px.size(); ++i)
        EXPECT_NEAR(got[i], (px[i] / 255.0 - mean) / std::max(sd, 1 / std::sqrt(n)), 1e-4);
}

TEST(LoadImage, FlatPictureIsWhitenedWithTheFloor)
{
    // Four equal pixels of 200: the deviation is 0, the floor 1/sqrt(4) = 0.5, and every value
    // minus the mean is 0.
    const std::vector<uint8_t> px(2 * 2, 200);
    const std::vector<uint8_t> file = pnm(px, 2, 2, 1);
    OneTensor t({1, 2, 2, 1}, OVXLIB_TYPE_FLOAT32);
    ASSERT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), file.data(), file.size(), NN_IMAGE_PROC_WHITENING), 0);
    for (float v : t.floats())
        EXPECT_NEAR(v, 0.0f, 1e-4);
}

TEST(LoadImage, RefusalsLeaveTheTensorUnchanged)
{
    const std::vector<uint8_t> px = pixels(4, 3, 3);
    const std::vector<uint8_t> file = bmp(px, 4, 3, 3);
    const std::vector<uint8_t> before(36, 0x11);
    struct Row {
        const char* what;
        std::vector<uint32_t> sizes;
        int32_t type;
        int flags;
        std::vector<uint8_t> data;
    };
    const std::vector<Row> rows = {
        {"uint8 with flags", {3, 4, 3, 1}, OVXLIB_TYPE_UINT8, NN_IMAGE_PROC_NORMALIZE, file},
        {"no channels", {4, 3}, OVXLIB_TYPE_UINT8, 0, file},
        {"batch of two", {3, 4, 3, 2}, OVXLIB_TYPE_UINT8, 0, file},
        {"int32 tensor", {3, 4, 3, 1}, OVXLIB_TYPE_INT32, 0, file},
        {"not a picture", {3, 4, 3, 1}, OVXLIB_TYPE_UINT8, 0, std::vector<uint8_t>(40, 0x42)},
        {"cut picture", {3, 4, 3, 1}, OVXLIB_TYPE_UINT8, 0, std::vector<uint8_t>(file.begin(), file.begin() + 20)},
    };
    // Each case first marks the tensor with 0x11 bytes, then expects -1 and the marks intact.
    for (const Row& r : rows) {
        OneTensor t(r.sizes, r.type);
        std::vector<uint8_t> mark(vsi_nn_tensor_bytes(t.tensor()), 0x11);
        t.fill(mark.data());
        EXPECT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), r.data.data(), r.data.size(), r.flags), -1) << r.what;
        EXPECT_EQ(t.bytes(), mark) << r.what;
    }
    OneTensor t({3, 4, 3, 1}, OVXLIB_TYPE_UINT8);
    // A null picture with a nonzero length, a null tensor and a 2^31-byte length are each refused
    // with -1.
    EXPECT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), nullptr, 10, 0), -1);
    EXPECT_EQ(vsi_nn_tensor_load_image(t.graph(), nullptr, file.data(), file.size(), 0), -1);
    EXPECT_EQ(vsi_nn_tensor_load_image(t.graph(), t.tensor(), file.data(), size_t{1} << 31, 0), -1);
}

// An input the runtime would not fill from a picture is refused with its
// status before the picture is decoded or anything reserved for it: at most
// 2^24 pixels and 2^24 values, 1 to 4 channels.
TEST(LoadImage, InputsPastThePictureLimitsAreRefusedBeforeDecoding)
{
    const std::vector<uint8_t> px = pixels(4, 3, 3);
    const std::vector<uint8_t> file = pnm(px, 4, 3, 3);
    struct Row {
        const char* what;
        std::vector<uint32_t> sizes;  // NCHW size order: W, H, C, N
        int32_t type;
    };
    const Row rows[] = {
        {"2^24 + 1 rows of one byte", {1, (1u << 24) + 1, 1, 1}, OVXLIB_TYPE_UINT8},
        {"268435460 rows of one byte", {1, 268435460, 1, 1}, OVXLIB_TYPE_UINT8},
        {"4096 x 4096 pixels of three values", {4096, 4096, 3, 1}, OVXLIB_TYPE_FLOAT32},
        {"4097 x 4096 pixels", {4097, 4096, 1, 1}, OVXLIB_TYPE_UINT8},
        {"2^32 - 1 columns", {0xffffffffu, 1, 1, 1}, OVXLIB_TYPE_UINT8},
        {"five channels", {4, 3, 5, 1}, OVXLIB_TYPE_UINT8},
    };
    for (const Row& r : rows) {
        // A bare record: nothing of a graph is touched before the refusal.
        ovxlib_tensor t{};
        // The record is built by hand and never added to a graph, and ovx::load_image receives a
        // null graph.
        t.attr.dim_count = static_cast<uint32_t>(r.sizes.size());
        for (size_t i = 0; i < r.sizes.size(); ++i)
            t.attr.sizes[i] = r.sizes[i];
        t.attr.fmt = OVXLIB_FMT_NCHW;
        t.attr.type = r.type;
        // The direct call reports NN_ERROR_INVALID_SHAPE; the vsi_nn wrapper turns the same
        // refusal into -1.
        EXPECT_EQ(ovx::load_image(nullptr, &t, file.data(), file.size(), 0), NN_ERROR_INVALID_SHAPE) << r.what;
        EXPECT_EQ(vsi_nn_tensor_load_image(nullptr, &t, file.data(), file.size(), 0), -1) << r.what;
    }
    // The largest input a picture may fill is filled (scaled up from 4 x 3).
    OneTensor big({4096, 4096, 1, 1}, OVXLIB_TYPE_UINT8, OVXLIB_FMT_NCHW);
    const std::vector<uint8_t> grey = pnm(pixels(4, 3, 1), 4, 3, 1);
    EXPECT_EQ(ovx::load_image(big.graph(), big.tensor(), grey.data(), grey.size(), 0), NN_SUCCESS);
}

}  // namespace
