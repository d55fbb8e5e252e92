// The JSON documents every engine plug-in writes, driven through hook
// records as a plug-in fills them: output objects (every shape width, with
// and without data), the reply head, the error object, layer objects, the
// inputs/outputs lists and both descriptions.  Expected texts are written
// out by hand.
#include "plugin_describe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin_labels.h"
#include "shared_test.h"

namespace {

using shared_test::Server;

// A document written by `write` into a small buffer (so that it grows), its
// trailing ',' removed.
template <typename Write>
std::string document(Write write)
{
    // Starts with only 8 bytes, so every expected document below is longer than the first buffer
    // the writer gets; a failed write shows up as "(failed)" instead of a short text.
    json_buffer json{static_cast<char*>(malloc(8)), 8};
    // The writer appends to the text already there, so the buffer begins as an empty string.
    json.text[0] = '\0';
    plugin::JsonWriter out(json);
    write(out);
    // The writer tests false once any step failed; json_end cuts the text at the writer's end
    // position and drops the trailing ',' left after the last value.
    std::string text = out ? std::string(json.text, json_end(json.text, out.pos())) : "(failed)";
    free(json.text);
    return text;
}

// Each element type a ShapeView takes (int32, uint32, int64) must print as plain decimals that
// keep the signedness of that type.
TEST(PluginOutputObject, EveryShapeWidthAndTheData)
{
    const int32_t i32[] = {1, 2, 3};
    // 4000000000 does not fit in int32, so seeing it intact shows the uint32 view is not read as
    // signed.
    const uint32_t u32[] = {4000000000u, 1};
    // -1 and 5000000000 check that 64-bit extents keep both the sign and the bits above 32.
    const int64_t i64[] = {-1, 5000000000};
    const float one = 1.0f;
    EXPECT_EQ(document([&](plugin::JsonWriter& out) {
                  // The record's fields run name, datatype, shape, timing, io_timing, data
                  // pointer, data length; the four bytes of the float come out as a base64 "data"
                  // string.
                  plugin::write_output(out, {"out", "FLOAT32", plugin::ShapeView(i32, 3), 12, 3, &one, 4});
              }),
              "{\"name\":\"out\",\"datatype\":\"FLOAT32\",\"shape\":[1,2,3],\"timing\":12,\"io_timing\":3,"
              "\"data\":\"AACAPw==\"}");
    EXPECT_EQ(document([&](plugin::JsonWriter& out) {
                  // The '"' in the name must come out escaped as \", and the three data bytes are
                  // base64 encoded.
                  plugin::write_output(out, {"a\"b", "UINT8", plugin::ShapeView(u32, 2), 0, 0, "abc", 3});
              }),
              "{\"name\":\"a\\\"b\",\"datatype\":\"UINT8\",\"shape\":[4000000000,1],\"timing\":0,\"io_timing\":0,"
              "\"data\":\"YWJj\"}");
    // No bytes: no "data"; no name: an empty one; no extents: an empty shape.
    EXPECT_EQ(document([&](plugin::JsonWriter& out) {
                  // A null data pointer drops "data" even though the length is 16, a null name is
                  // written as "", and negative timings pass through signed.
                  plugin::write_output(out, {nullptr, "INT64", plugin::ShapeView(i64, 2), -5, 7, nullptr, 16});
              }),
              "{\"name\":\"\",\"datatype\":\"INT64\",\"shape\":[-1,5000000000],\"timing\":-5,\"io_timing\":7}");
    EXPECT_EQ(document([&](plugin::JsonWriter& out) {
                  // Unlike the null case, a non-null pointer with zero length still writes "data"
                  // with an empty string; a default ShapeView writes "shape":[].
                  plugin::write_output(out, {"s", "INT8", plugin::ShapeView(), 0, 0, "", 0});
              }),
              "{\"name\":\"s\",\"datatype\":\"INT8\",\"shape\":[],\"timing\":0,\"io_timing\":0,\"data\":\"\"}");
}

// Every field is at its longest at once, so the bound must hold in the worst case for each part of
// the object.
TEST(PluginOutputObject, BoundCoversTheObject)
{
    std::string data(1000, '\xff');
    // INT64_MIN has the longest decimal form of any int64: 20 characters with its sign.
    const int64_t dims[] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
    const std::string name(40, '\x01');  // 6 characters each when escaped
    const std::string text = document([&](plugin::JsonWriter& out) {
        plugin::write_output(out, {name.c_str(), "FLOAT32", plugin::ShapeView(dims, 4), INT64_MIN, INT64_MIN,
                                   data.data(), data.size()});
    });
    // output_object_bound takes the name, the datatype, the extent count and the data length, and
    // must be no smaller than the text actually written.
    EXPECT_LE(text.size(), plugin::output_object_bound(name.c_str(), "FLOAT32", 4, data.size()));
    // A data length that would overflow the sum saturates at UINT64_MAX instead of wrapping round
    // to a small bound.
    EXPECT_EQ(plugin::output_object_bound("x", "FLOAT32", 1, UINT64_MAX), UINT64_MAX);
    // The same saturation holds when the extent count is SIZE_MAX.
    EXPECT_EQ(plugin::output_object_bound("x", "FLOAT32", SIZE_MAX, 1), UINT64_MAX);
}

TEST(PluginReplyHead, TimingsAndId)
{
    // write_reply_head adds its keys to an object the caller opens and closes, in the order
    // timing, decode, input.
    EXPECT_EQ(document([](plugin::JsonWriter& out) {
                  out.open_object();
                  plugin::write_reply_head(out, 10, 20, 30, nullptr);
                  out.close_object();
              }),
              "{\"timing\":10,\"decode\":20,\"input\":30}");
    EXPECT_EQ(document([](plugin::JsonWriter& out) {
                  out.open_object();
                  // With a non-null id the head gains "id" after the three timings; with nullptr,
                  // as above, the key is left out.
                  plugin::write_reply_head(out, 1, 2, 3, "req-7");
                  out.close_object();
              }),
              "{\"timing\":1,\"decode\":2,\"input\":3,\"id\":\"req-7\"}");
}

// error_json writes over whatever the server's shared JSON buffer holds, formats its message
// printf-style and returns the end position.
TEST(PluginErrorObject, ReplacesTheBufferAndCutsLongTexts)
{
    Server srv;
    json_buffer& json = srv.s.common.json;
    char* end = error_json(json.text, srv.get(), "model error: %s", "internal error");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(json.text, json_end(json.text, end)), "{\"error\":\"model error: internal error\"}");
    const std::string long_text(2000, 'e');
    testing::internal::CaptureStderr();
    end = error_json(json.text, srv.get(), "%s", long_text.c_str());
    // The note on stderr is part of the expected behaviour: it names the length the message had
    // before it was cut.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error_json: error truncated from length 2000\n");
    ASSERT_NE(end, nullptr);
    // The 2000 characters are cut to 1023 inside the error object.
    EXPECT_EQ(std::string(json.text, json_end(json.text, end)), "{\"error\":\"" + std::string(1023, 'e') + "\"}");
}

// ---- layers, lists and descriptions -------------------------------------------------------

// Two layers: 0 "conv" with a tensor (and data), 1 "pool" without one.
const int32_t layer_shape[] = {1, 2};

// Layer 1 has no name, and write_layer must print it as "".
const char* layer_name(void*, size_t layer)
{
    return layer == 0 ? "conv" : nullptr;
}
const char* layer_type(void*, size_t layer)
{
    return layer == 0 ? "conv_2d" : "pool";
}
// avg_timing is 100 plus the index, so layer 0 gives 100 and layer 1 gives 101.
int64_t layer_timing(void*, size_t layer)
{
    return 100 + static_cast<int64_t>(layer);
}
// Returning false for layer 1 means it has no tensor: no datatype, timings, shape or data are
// written for it.
bool layer_tensor(void*, size_t layer, plugin::LayerTensor* t)
{
    if (layer != 0)
        return false;
    *t = {"UINT8", 5, 6, plugin::ShapeView(layer_shape, 2)};
    return true;
}
void layer_data(void*, size_t, plugin::JsonWriter& out)
{
    // Writes a fixed base64 "data" field; in the expectations below it appears only for layer 0.
    out.base64("data", "ab", 2);
}

// The first member is left null and the five hooks above follow it.
const plugin::LayerHooks layers = {nullptr, layer_name, layer_type, layer_timing, layer_tensor, layer_data};

TEST(PluginLayerObject, TensorFieldsNestedOrNotAndData)
{
    // index picks the layer, data asks for the layer's bytes, and nested puts the tensor fields
    // inside a "tensor" object instead of beside the name.
    auto layer = [](size_t index, bool data, bool nested) {
        return document([&](plugin::JsonWriter& out) { plugin::write_layer(out, layers, index, data, nested); });
    };
    // Nested without data: the tensor's fields sit under "tensor" and no "data" appears.
    EXPECT_EQ(layer(0, false, true), "{\"name\":\"conv\",\"type\":\"conv_2d\",\"avg_timing\":100,\"tensor\":{"
                                     "\"datatype\":\"UINT8\",\"timing\":5,\"io_timing\":6,\"shape\":[1,2]}}");
    // Flat with data: the tensor fields follow avg_timing directly and "data" comes last.
    EXPECT_EQ(layer(0, true, false), "{\"name\":\"conv\",\"type\":\"conv_2d\",\"avg_timing\":100,"
                                     "\"datatype\":\"UINT8\",\"timing\":5,\"io_timing\":6,\"shape\":[1,2],"
                                     "\"data\":\"YWI=\"}");
    // Layer 1 reports no tensor, so even with data and nesting asked for, only name, type and
    // avg_timing are written.
    EXPECT_EQ(layer(1, true, true), "{\"name\":\"\",\"type\":\"pool\",\"avg_timing\":101}");
}

// Fills entry i with index 7 + i, name "first" for 0 and "second" otherwise, FLOAT32, scale 0.5,
// zero point -3 and a four-extent shape.
void io_entry(void*, size_t i, plugin::IoEntry* e)
{
    // static, so the ShapeView still points at live extents after io_entry returns.
    static const int64_t shape[] = {1, 3, 224, 224};
    *e = {static_cast<uint32_t>(7 + i), i ? "second" : "first", "FLOAT32", 0.5, -3, plugin::ShapeView(shape, 4)};
}

TEST(PluginDescriptions, ModelDescriptionOfAnOutsideLibrary)
{
    // No indices, no layers, the plug-in's own labels (Arm NN's form).
    Server srv;
    // The seven bytes "cat\ndog" load two labels, which common_labels then hands to the summary.
    ASSERT_EQ(plugin_labels_load(srv.get(), "cat\ndog", 7), 0);
    // The null model name and uuid print as ""; inputs list one entry and outputs two, both
    // without indices; 11, 22, 33 and 44 land in timing and in the decode, input and output
    // timings; the null layer hooks leave "layers" out.
    const plugin::ModelDescription d{
        {nullptr, nullptr, 1234, 0, 0, plugin::common_labels(srv.get())},
        {nullptr, 1, false, io_entry},
        {nullptr, 2, false, io_entry},
        11,
        22,
        33,
        44,
        nullptr,
    };
    char* end = plugin::write_model_description(srv.s.common.json, d);
    ASSERT_NE(end, nullptr);
    // No entry has "index" because both lists were built with their index flag false.
    EXPECT_EQ(std::string(srv.s.common.json.text, json_end(srv.s.common.json.text, end)),
              "{\"model_name\":\"\",\"uuid\":\"\",\"size\":1234,\"memory_size\":0,"
              "\"inputs\":[{\"name\":\"first\",\"datatype\":\"FLOAT32\",\"scale\":0.5,\"zero_point\":-3,"
              "\"shape\":[1,3,224,224]}],"
              "\"outputs\":[{\"name\":\"first\",\"datatype\":\"FLOAT32\",\"scale\":0.5,\"zero_point\":-3,"
              "\"shape\":[1,3,224,224]},{\"name\":\"second\",\"datatype\":\"FLOAT32\",\"scale\":0.5,"
              "\"zero_point\":-3,\"shape\":[1,3,224,224]}],"
              "\"layer_count\":0,\"label_count\":2,\"labels\":[\"cat\",\"dog\"],\"timing\":11,"
              "\"timings\":{\"decode\":22,\"input\":33,\"output\":44}}");
}

// Indices are on, the labels come from a user hook, the outputs list is empty and layer hooks are
// given.
TEST(PluginDescriptions, ModelDescriptionWithIndicesAndLayers)
{
    Server srv;
    const char* names[] = {"a", nullptr};
    // A captureless lambda converted to the hook; user is the names array, and its nullptr entry 1
    // shows up as "" in the labels.
    const plugin::LabelList labels{names, 2, [](void* user, int i) { return static_cast<const char**>(user)[i]; }};
    // The summary's layer_count of 2 is what the document reports; the layer objects themselves
    // come from the hooks, nested and without data.
    const plugin::ModelDescription d{
        {"net", "u-1", 10, 20, 2, labels}, {nullptr, 1, true, io_entry}, {nullptr, 0, true, io_entry}, 0, 0, 0, 0,
        &layers,
    };
    char* end = plugin::write_model_description(srv.s.common.json, d);
    ASSERT_NE(end, nullptr);
    // With an output count of zero the "outputs" key is missing entirely, while zero timings are
    // still written.
    EXPECT_EQ(std::string(srv.s.common.json.text, json_end(srv.s.common.json.text, end)),
              "{\"model_name\":\"net\",\"uuid\":\"u-1\",\"size\":10,\"memory_size\":20,"
              "\"inputs\":[{\"index\":7,\"name\":\"first\",\"datatype\":\"FLOAT32\",\"scale\":0.5,"
              "\"zero_point\":-3,\"shape\":[1,3,224,224]}],"
              "\"layer_count\":2,\"label_count\":2,\"labels\":[\"a\",\"\"],\"timing\":0,"
              "\"timings\":{\"decode\":0,\"input\":0,\"output\":0},\"layers\":["
              "{\"name\":\"conv\",\"type\":\"conv_2d\",\"avg_timing\":100,\"tensor\":{\"datatype\":\"UINT8\","
              "\"timing\":5,\"io_timing\":6,\"shape\":[1,2]}},"
              "{\"name\":\"\",\"type\":\"pool\",\"avg_timing\":101}]}");
}

// Extra hook for engine-specific keys; its field lands right after "model" in the engine
// description.
void delegate(void*, plugin::JsonWriter& out)
{
    out.str("Delegate", "CPU");
}

TEST(PluginDescriptions, EngineDescriptionKeysInOrder)
{
    Server srv;
    const plugin::ModelSummary model{"m", "id", 1, 2, 3, plugin::LabelList{nullptr, 0, nullptr}};
    // The null model prints as "model":null, delegate supplies the extra keys, and 99 is expected
    // back as max_model_size.
    plugin::EngineDescription d{"TensorFlow Lite", "2.4.1", "", "cpu:0", nullptr, nullptr, delegate, 0, 99, 0};
    char* end = plugin::write_engine_description(srv.s.common.json, d);
    ASSERT_NE(end, nullptr);
    std::string text(srv.s.common.json.text, json_end(srv.s.common.json.text, end));
    // rfind with position 0 is a starts-with check: the engine name, the version and a batch_size
    // of 1 must open the document.
    EXPECT_EQ(text.rfind("{\"engine\":\"TensorFlow Lite\",\"version\":\"2.4.1\",\"batch_size\":1,", 0), 0u) << text;
    // The tail is fixed text; the part between the head and the tail depends on the host and is
    // only probed below.
    const std::string tail = "\"model\":null,\"Delegate\":\"CPU\",\"model_limits\":{\"block_size\":1048576,"
                             "\"max_layers\":1024,\"max_input_size\":607500,\"max_data_cache\":0,"
                             "\"max_model_size\":99,\"max_runtime_mem\":0}}";
    // Guards the substr below, which would throw if the tail were longer than the text.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // The host's device, when it knows one, carries the engine's api and id first.
    const size_t device = text.find("\"device\":{");
    // A device object is written only when the host knows a device, so it is checked only if
    // present; the engine's device api and id must come first in it.
    if (device != std::string::npos) {
        EXPECT_EQ(text.find("\"device\":{\"api\":\"\",\"id\":\"cpu:0\""), device) << text;
    }

    // Second pass with a model summary, no extra hook and a device api set.
    d.model = &model;
    d.extra = nullptr;
    d.device_api = "1.2";
    end = plugin::write_engine_description(srv.s.common.json, d);
    ASSERT_NE(end, nullptr);
    text.assign(srv.s.common.json.text, json_end(srv.s.common.json.text, end));
    // The summary is written with uuid before name, and without the extra hook "model_limits"
    // follows the model object directly.
    EXPECT_NE(text.find("\"model\":{\"uuid\":\"id\",\"name\":\"m\",\"size\":1,\"memory_size\":2,\"layer_count\":3,"
                        "\"label_count\":0,\"labels\":[]},\"model_limits\":"),
              std::string::npos)
        << text;
}

// The one bound of a JSON inference reply: 1024 bytes for its head plus the
// escaped id plus each output's bound, compared with 16 MiB.
TEST(PluginReplyBound, HeadIdAndOutputsAgainstTheLimit)
{
    // 16 MiB, which MAX_JSON_REPLY must equal for the cases below to mean what their labels say.
    const uint64_t limit = 16777216;
    ASSERT_EQ(plugin::MAX_JSON_REPLY, limit);
    struct Case {
        const char* label;
        const char* id;
        std::vector<uint64_t> outputs;
        bool fits;
        size_t asked;  // outputs whose bound was asked for
    } cases[] = {
        {"no outputs", nullptr, {}, true, 0},
        {"exactly the limit", nullptr, {limit - 1024}, true, 1},
        {"one byte over", nullptr, {limit - 1024 - 5, 6}, false, 2},
        {"the id counts, escaped", "a\"b", {limit - 1024 - 4}, true, 1},
        {"the id pushes it over", "a\"bc", {limit - 1024 - 4}, false, 1},
        {"an output too large alone", nullptr, {1, UINT64_MAX, 1}, false, 2},
        {"an output just over alone", nullptr, {limit + 1}, false, 1},
        {"no more asked once over", nullptr, {limit, 1, 1, 1}, false, 1},
        {"many small ones", nullptr, std::vector<uint64_t>(16, limit / 32), true, 16},
    };
    // Each case adds 1024 for the head, the escaped id and the output bounds: "one byte over"
    // gives 1024 + (limit - 1029) + 6 = limit + 1, and the id a"b escapes to 4 characters, which
    // exactly fills the room left.
    for (const Case& c : cases) {
        size_t asked = 0;
        // Counts how often an output's bound is asked for: json_reply_fits stops asking once the
        // sum passes the limit, so UINT64_MAX at index 1 ends the walk after two outputs and an
        // output of the whole limit ends it after one.
        const bool fits = plugin::json_reply_fits(c.id, c.outputs.size(), [&](size_t k) {
            ++asked;
            return c.outputs[k];
        });
        EXPECT_EQ(fits, c.fits) << c.label;
        EXPECT_EQ(asked, c.asked) << c.label;
    }
}

}  // namespace
