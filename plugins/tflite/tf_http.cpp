/* HTTP side of the TensorFlow Lite plug-in: dispatch, the engine and model
 * descriptions, the model download and upload, and inference requests. */
#include "tf_server.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http.h"
#include "json_writer.h"
#include "platform.h"
#include "plugin_describe.h"
#include "plugin_handler.h"
#include "plugin_labels.h"
#include "plugin_post.h"

namespace tfplugin {

namespace {

bool valid_tensor(const Interpreter& interpreter, int tensor) noexcept
{
    // The sign test comes before the unsigned cast, so -1 is rejected rather than wrapping to a
    // huge index.
    return tensor >= 0 && static_cast<size_t>(tensor) < interpreter.tensor_count();
}

/* The index of the tensor called `name`, or -1. */
int tensor_named(const Interpreter& interpreter, const char* name) noexcept
{
    // A null name returns -1 at once. The INT_MAX bound keeps the returned index within int. Every
    // tensor is searched, not only inputs and outputs.
    for (size_t i = 0; name && i < interpreter.tensor_count() && i <= INT_MAX; ++i) {
        const char* n = interpreter.tensor_name(i);
        if (n && strcmp(n, name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

/* The first entry of an input or output list, or -1. */
int first_of(const Interpreter& interpreter, IntList list) noexcept
{
    // Only the first entry is used. An empty list, or a first entry that names no tensor, gives
    // -1.
    return list.count && valid_tensor(interpreter, list[0]) ? list[0] : -1;
}

plugin::ShapeView shape_of(const Interpreter& interpreter, size_t tensor) noexcept
{
    IntList dims = interpreter.tensor_dims(tensor);
    // The view borrows the interpreter's dims storage rather than copying it.
    return plugin::ShapeView(dims.data, dims.count);
}

/* ---- descriptions -------------------------------------------------------------- */

/* Layers are the interpreter's nodes, each shown by its first output tensor. */
const char* layer_name(void* user, size_t node)
{
    // Layer hooks receive the nn_server as their user pointer and read its interpreter.
    return node_output_name(*static_cast<nn_server*>(user)->interpreter, node);
}

const char* layer_type(void* user, size_t node)
{
    return static_cast<nn_server*>(user)->interpreter->node_op_name(node);
}

int64_t layer_timing(void* user, size_t node)
{
    nn_server* server = static_cast<nn_server*>(user);
    // op_time holds the per-node averages from run_model. Nodes past op_count report 0.
    return node < server->op_count ? server->op_time[node] : 0;
}

int output_of(const Interpreter& interpreter, size_t node) noexcept
{
    IntList outputs = interpreter.node_outputs(node);
    // A node with no outputs, an out-of-range node (empty list) or an invalid first output gives
    // -1.
    return outputs.count && valid_tensor(interpreter, outputs[0]) ? outputs[0] : -1;
}

bool layer_tensor(void* user, size_t node, plugin::LayerTensor* tensor)
{
    const Interpreter& interpreter = *static_cast<nn_server*>(user)->interpreter;
    int t = output_of(interpreter, node);
    // Without a valid output tensor the layer gets no tensor description.
    if (t < 0)
        return false;
    tensor->datatype = TensorTypeName(interpreter.tensor_type(static_cast<size_t>(t)));
    // Per-tensor timings are not measured by this plug-in, so both are reported as 0.
    tensor->timing = 0;
    tensor->io_timing = 0;
    tensor->shape = shape_of(interpreter, static_cast<size_t>(t));
    return true;
}

void layer_data(void* user, size_t node, plugin::JsonWriter& out)
{
    Interpreter& interpreter = *static_cast<nn_server*>(user)->interpreter;
    int t = output_of(interpreter, node);
    const void* data = t >= 0 ? interpreter.tensor_data(static_cast<size_t>(t)) : nullptr;
    // Writes nothing when the output tensor has no buffer.
    if (data)
        out.base64("data", data, interpreter.tensor_bytes(static_cast<size_t>(t)));
}

void io_entry(const Interpreter& interpreter, IntList list, size_t i, plugin::IoEntry* entry) noexcept
{
    // list[i] is read unchecked. The counts passed with these hooks come from listed(), so only
    // leading valid entries are offered.
    const size_t t = static_cast<size_t>(list[i]);
    entry->index = static_cast<uint32_t>(list[i]);
    entry->name = interpreter.tensor_name(t);
    entry->datatype = TensorTypeName(interpreter.tensor_type(t));
    entry->scale = interpreter.tensor_scale(t);
    entry->zero_point = interpreter.tensor_zero_point(t);
    entry->shape = shape_of(interpreter, t);
}

void input_entry(void* user, size_t i, plugin::IoEntry* entry)
{
    const Interpreter& interpreter = *static_cast<nn_server*>(user)->interpreter;
    io_entry(interpreter, interpreter.inputs(), i, entry);
}

void output_entry(void* user, size_t i, plugin::IoEntry* entry)
{
    const Interpreter& interpreter = *static_cast<nn_server*>(user)->interpreter;
    io_entry(interpreter, interpreter.outputs(), i, entry);
}

/* Input and output lists with only entries that name a tensor. */
size_t listed(const Interpreter& interpreter, IntList list) noexcept
{
    // Counts entries only up to the first invalid one. With 4 tensors, the list {0, 5, -1, 2}
    // gives 1, because 5 is already out of range.
    size_t n = 0;
    while (n < list.count && valid_tensor(interpreter, list[n]))
        ++n;
    return n;
}

plugin::ModelSummary summary_of(nn_server* server) noexcept
{
    const Interpreter& interpreter = *server->interpreter;
    plugin::ModelSummary m;
    m.name = "";
    m.uuid = "";
    // The stored byte size is reported only for an uploaded model. memory_size always comes from
    // the model allocation.
    m.size = server->from_upload ? server->model_bytes.size : 0;
    m.memory_size = interpreter.model_bytes();
    m.layer_count = interpreter.node_count();
    m.labels = plugin::common_labels(server);
    return m;
}

int model_description(int socket, nn_server* server) noexcept
{
    const Interpreter& interpreter = *server->interpreter;
    // The hook table lives on the stack and is used only during the write below.
    const plugin::LayerHooks layers = {server, layer_name, layer_type, layer_timing, layer_tensor, layer_data};
    plugin::ModelDescription d;
    d.model = summary_of(server);
    d.inputs = {server, listed(interpreter, interpreter.inputs()), true, input_entry};
    d.outputs = {server, listed(interpreter, interpreter.outputs()), true, output_entry};
    d.timing = server->run_time;
    d.decode = server->decode_time;
    d.input = server->input_time;
    d.output = 0; /* outputs are read in place: no transfer to time */
    d.layers = &layers;
    return plugin_reply_document(socket, &server->common.json, 200,
                                 plugin::write_model_description(server->common.json, d));
}

void delegate_member(void* user, plugin::JsonWriter& out)
{
    // Reports whether acceleration was requested, not whether a delegate applied.
    out.str("Delegate", static_cast<nn_server*>(user)->delegate ? "NNAPI(OVX)" : "CPU");
}

int engine_description(int socket, nn_server* server) noexcept
{
    plugin::ModelSummary model;
    // The summary is filled and pointed to only when a model is loaded. Otherwise model is null.
    if (server->common.loaded)
        model = summary_of(server);
    plugin::EngineDescription d;
    d.engine = engine_name;
    d.version = tf_version;
    d.device_api = "";
    d.device_id = "cpu:0";
    d.model = server->common.loaded ? &model : nullptr;
    d.user = server;
    d.extra = delegate_member;
    d.max_data_cache = 0;
    d.max_model_size = server->model_bytes.max_size;
    d.max_runtime_mem = 0;
    return plugin_reply_document(socket, &server->common.json, 200,
                                 plugin::write_engine_description(server->common.json, d));
}

/* ---- upload --------------------------------------------------------------------- */

/* The model is built on the uploaded bytes: it goes before they change. */
void release_model(void* user)
{
    drop_model(static_cast<nn_server*>(user));
}

int load_upload(int socket, void* user, bool* replied)
{
    nn_server* server = static_cast<nn_server*>(user);
    *replied = false;
    // Loads from the assembled upload bytes. On success nothing has been sent yet, so *replied
    // stays false.
    if (nn_server_model_load(server, reinterpret_cast<const char*>(server->model_bytes.data), 0) == 0)
        return 0;
    fprintf(stderr, "%s failed to load model\n", "v1_put");
    *replied = true;
    return plugin_reply_json_text(socket, 200, "{\"error\": \"model load error\"}");
}

/* ---- inference ---------------------------------------------------------------------- */

struct Post {
    // Post is the user pointer for every body and reply hook, carrying the server and the parsed
    // query.
    nn_server* server;
    plugin_query q;
};

bool find_output(void* user, const char* name, uint32_t* index)
{
    // Any tensor with a matching name qualifies, not only graph outputs.
    int t = tensor_named(*static_cast<nn_server*>(user)->interpreter, name);
    if (t < 0)
        return false;
    *index = static_cast<uint32_t>(t);
    return true;
}

/* A step range is only checked: the interpreter runs whole graphs. */
int check_step(void* user, int* start, int* end, const char** text)
{
    const size_t nodes = static_cast<nn_server*>(user)->interpreter->node_count();
    // The unsigned cast also rejects a negative start: -1 becomes 4294967295, at least nodes, so
    // the reply is 400.
    if (static_cast<unsigned>(*start) >= nodes) {
        *text = "Starting Step Out of Range";
        return 400;
    }
    // An end past the graph is clamped. With 10 nodes, end 50 becomes 10, and a negative end, cast
    // to a huge size_t, becomes 10 too.
    if (static_cast<size_t>(*end) > nodes)
        *end = static_cast<int>(nodes);
    return 0;
}

bool image_body(int socket, void* user, const char* body, size_t length, int* result)
{
    Post& post = *static_cast<Post*>(user);
    nn_server* server = post.server;
    // When the graph has no valid first input, input is -1 and tf_tensor_load_image_ex rejects it,
    // which leads to the 415 reply.
    const int input = first_of(*server->interpreter, server->interpreter->inputs());
    const int64_t start = clock_now_ns();
    const int status = tf_tensor_load_image_ex(input, server, body, length, post.q.imgproc);
    // Decode time is recorded even when decoding fails.
    server->decode_time = clock_now_ns() - start;
    if (status == 0)
        return true;
    *result = plugin_reply_text(socket, 415, "Invalid or Unsupported Image Format");
    return false;
}

/* Raw bytes into the interpreter's first input, exactly its size. */
bool tensor_body(int socket, void* user, const char* body, size_t length, int* result)
{
    nn_server* server = static_cast<Post*>(user)->server;
    Interpreter& interpreter = *server->interpreter;
    const int input = first_of(interpreter, interpreter.inputs());
    // With no valid input, the raw target is marked absent and load_tensor_body decides the reply.
    plugin::RawInput raw = {false, 0, nullptr};
    if (input >= 0) {
        const size_t t = static_cast<size_t>(input);
        raw = {true, interpreter.tensor_bytes(t), interpreter.tensor_data(t)};
    }
    return plugin::load_tensor_body(socket, raw, body, length, &server->input_time, result);
}

bool labels_body(int socket, void* user, const char* body, size_t length, int* result)
{
    *result = plugin_labels_upload(socket, static_cast<Post*>(user)->server, body, length);
    // Returning false ends the request: the labels reply has already been sent.
    return false;
}

/* A float32 part goes into the input tensor of its name. */
bool part_body(int socket, void* user, const multipart_part& part, int* result)
{
    // Parts of other content types are skipped without error.
    if (strcmp(part.content_type, PLUGIN_FLOAT32_MIME) != 0)
        return true;
    nn_server* server = static_cast<Post*>(user)->server;
    Interpreter& interpreter = *server->interpreter;
    const IntList inputs = interpreter.inputs();
    int tensor = -1;
    // Only the graph's inputs are searched by name, and the first match wins.
    for (size_t i = 0; i < inputs.count && tensor < 0; ++i) {
        const char* name = valid_tensor(interpreter, inputs[i]) ? interpreter.tensor_name(static_cast<size_t>(inputs[i]))
                                                                : nullptr;
        if (name && strcmp(name, part.name) == 0)
            tensor = inputs[i];
    }
    if (tensor < 0) {
        *result = plugin_reply_text(socket, 404, "Input Tensor Not Found");
        return false;
    }
    const size_t t = static_cast<size_t>(tensor);
    const IntList dims = interpreter.tensor_dims(t);
    plugin::Float32Input input;
    input.name = nullptr;
    input.name_prefix = false;
    input.size = interpreter.tensor_bytes(t);
    /* The file name's four extents against the tensor's, missing ones 1. */
    input.check = dims.count <= 4 ? plugin::ShapeCheck::all : plugin::ShapeCheck::none;
    for (size_t i = 0; i < 4; ++i)
        input.shape[i] = i < dims.count ? dims[i] : 1;
    const int64_t start = clock_now_ns();
    if (!plugin::load_float32_part(socket, part, input, interpreter.tensor_data(t), result))
        return false;
    // input_time is updated only when the part loaded.
    server->input_time = clock_now_ns() - start;
    return true;
}

int run_profiled(void* user)
{
    // A failed invoke maps to an internal error so that run_timed reports failure.
    return profiled_invoke(static_cast<nn_server*>(user)) ? 0 : NN_ERROR_INTERNAL;
}

void add_events(void* user)
{
    add_profile(static_cast<nn_server*>(user));
}

/* Zeroed per-node times and run time, two warm-ups before several runs, the
 * averages after them. False when a run failed (500 sent). */
bool run_model(int socket, Post& post, int* result) noexcept
{
    nn_server* server = post.server;
    // A run count of 0 means no inference, and the request goes on to the reply.
    if (post.q.run == 0)
        return true;
    // Per-node times are cleared first, because add_events accumulates into them over the runs.
    memset(server->op_time, 0, server->op_count * sizeof *server->op_time);
    const plugin::RunHooks hooks = {server, 2, run_profiled, add_events, true};
    int runs = 0;
    if (plugin::run_timed(hooks, post.q.run, &server->run_time, &runs) != 0) {
        *result = plugin_reply_json_text(socket, 500, "{\"error\": \"TfLite Invoke Error\"}");
        return false;
    }
    // Divides the summed times by the counted runs. 30 us over 3 runs gives 10, and the runs > 0
    // guard avoids a division by zero.
    for (size_t i = 0; runs > 0 && i < server->op_count; ++i)
        server->op_time[i] /= runs;
    return true;
}

int reply_tensor(int socket, void* user)
{
    Post& post = *static_cast<Post*>(user);
    nn_server* server = post.server;
    Interpreter& interpreter = *server->interpreter;
    // Only the first requested output is sent. Its index came from find_output, so it names an
    // existing tensor.
    const size_t t = post.q.outputs[0];
    const void* data = interpreter.tensor_data(t);
    if (!data)
        return plugin_reply_text(socket, 500, "Output Tensor Empty");
    char shape[32];
    const IntList dims = interpreter.tensor_dims(t);
    plugin_shape_text(shape, sizeof shape, dims.data, static_cast<int>(dims.count), false);
    return plugin_reply_tensor(socket, data, interpreter.tensor_bytes(t), TensorTypeName(interpreter.tensor_type(t)),
                               shape, server->run_time);
}

/* Elements of a tensor of a type the label reply scores (others: 0). */
size_t scored_count(const Interpreter& interpreter, size_t tensor) noexcept
{
    // Float32 counts bytes / 4, so 4000 bytes give 1000 scores. The one-byte types count bytes as
    // elements, and any other type gives 0.
    const size_t bytes = interpreter.tensor_bytes(tensor);
    switch (interpreter.tensor_type(tensor)) {
    case kTypeFloat32: return bytes / sizeof(float);
    case kTypeInt8:
    case kTypeUInt8: return bytes;
    default: return 0;
    }
}

int reply_text(int socket, void* user)
{
    nn_server* server = static_cast<Post*>(user)->server;
    Interpreter& interpreter = *server->interpreter;
    // The label reply always scores the graph's first output, whatever outputs were requested.
    const int output = first_of(interpreter, interpreter.outputs());
    if (output < 0)
        return plugin_reply_text(socket, 404, "Output tensor not found");
    if (server->common.label_count <= 0)
        return plugin_reply_text(socket, 404, "Labels not loaded");
    const size_t t = static_cast<size_t>(output);
    const char* label = nullptr;
    int index = 0;
    const float score = tf_model_label(server, interpreter.tensor_data(t), &label, interpreter.tensor_type(t),
                                       scored_count(interpreter, t), &index);
    return plugin_reply_label(socket, &server->common.json, label, index, score, server->run_time);
}

plugin::OutputObject output_object(Interpreter& interpreter, size_t t) noexcept
{
    plugin::OutputObject o;
    o.name = interpreter.tensor_name(t);
    o.datatype = TensorTypeName(interpreter.tensor_type(t));
    o.shape = shape_of(interpreter, t);
    o.timing = 0;
    o.io_timing = 0;
    o.data = interpreter.tensor_data(t);
    // With no buffer the size is 0, so no data is written for that output.
    o.size = o.data ? interpreter.tensor_bytes(t) : 0;
    return o;
}

int reply_json(int socket, void* user)
{
    Post& post = *static_cast<Post*>(user);
    nn_server* server = post.server;
    Interpreter& interpreter = *server->interpreter;
    // The size bound is checked for all requested outputs before anything is written. Too large a
    // reply fails with 500 and never sends a partial document.
    const bool fits = plugin::json_reply_fits(post.q.id, static_cast<size_t>(post.q.output_count), [&](size_t i) {
        const plugin::OutputObject o = output_object(interpreter, post.q.outputs[i]);
        return plugin::output_object_bound(o.name, o.datatype, o.shape.size(), o.size);
    });
    if (!fits)
        return plugin_reply_text(socket, 500, PLUGIN_JSON_TOO_LARGE);
    plugin::JsonWriter out(server->common.json);
    out.open_object();
    plugin::write_reply_head(out, server->run_time, server->decode_time, server->input_time, post.q.id);
    if (post.q.output_count) {
        out.open_array("outputs");
        // The loop stops as soon as the writer reports a failure.
        for (int i = 0; out && i < post.q.output_count; ++i)
            plugin::write_output(out, output_object(interpreter, post.q.outputs[i]));
        out.close_array();
    } else {
        // With no outputs requested, the reply carries the label of the tensor named by
        // output_name. It is omitted when that tensor is missing or no label is found.
        const int t = tensor_named(interpreter, server->common.output_name);
        if (t >= 0) {
            const char* label = nullptr;
            int index = 0;
            const float score = tf_model_label(server, interpreter.tensor_data(static_cast<size_t>(t)), &label,
                                               interpreter.tensor_type(static_cast<size_t>(t)),
                                               scored_count(interpreter, static_cast<size_t>(t)), &index);
            if (label)
                out.str("label", label).number("softmax", static_cast<double>(score));
        }
    }
    out.close_object();
    return plugin_reply_document(socket, &server->common.json, 200, out.pos());
}

} // namespace

int v1_put(int socket, char* body, size_t body_len, nn_server* server) noexcept
{
    // The current model is unloaded first, because it is built on the bytes this upload
    // overwrites.
    if (server->common.loaded)
        nn_server_model_unload(server);
    const plugin_bytes_upload target = {server, PLUGIN_BLOCK_SIZE, PLUGIN_MAX_PART_SIZE, release_model, load_upload};
    return plugin_upload_put_bytes(socket, body, body_len, &server->upload, &server->model_bytes, &target);
}

int v1_post(int socket, char* target, http_header* headers, size_t header_count, char* body, size_t body_len,
            nn_server* server) noexcept
{
    Post post;
    // Post is zeroed so the query starts with no outputs, no run count and no flags.
    memset(&post, 0, sizeof post);
    post.server = server;
    int result = 0;
    const plugin_query_hooks query = {server, PLUGIN_MAX_OUTPUTS, find_output, check_step};
    // Query, body, run and reply run in that order. Each stage returns early with the status of
    // the reply it has already sent.
    if (!plugin::begin_post(socket, server->common.loaded, target, query, &post.q, &result))
        return result;
    const plugin::BodyHooks body_hooks = {&post, image_body, tensor_body, labels_body, part_body};
    if (!plugin::load_body(socket, headers, header_count, body, body_len, body_hooks, &result))
        return result;
    if (!run_model(socket, post, &result))
        return result;
    const plugin::ReplyHooks replies = {&post, post.q.output_count, reply_tensor, reply_text, reply_json};
    return plugin::reply_by_accept(socket, headers, header_count, replies);
}

} // namespace tfplugin

namespace {

// Adapters from the handler's void* user to the server-typed functions above.
int describe_model(int socket, void* user)
{
    return tfplugin::model_description(socket, static_cast<nn_server*>(user));
}

int describe_engine(int socket, void* user)
{
    return tfplugin::engine_description(socket, static_cast<nn_server*>(user));
}

int put(int socket, void* user, http_header* headers, size_t header_count, char* body, size_t body_len)
{
    (void)headers;
    (void)header_count;
    return tfplugin::v1_put(socket, body, body_len, static_cast<nn_server*>(user));
}

int post(int socket, void* user, char* target, http_header* headers, size_t header_count, char* body,
         size_t body_len)
{
    return tfplugin::v1_post(socket, target, headers, header_count, body, body_len, static_cast<nn_server*>(user));
}

} // namespace

int nn_server_http_handler(int socket, char* method, char* target, http_header* headers, size_t header_count,
                           char* body, size_t body_len, void* user)
{
    nn_server* server = static_cast<nn_server*>(user);
    // A null server fails with -1 and errno EINVAL, before anything is read from it.
    if (!server) {
        errno = EINVAL;
        return -1;
    }
    /* A download returns the bytes of the model's allocation. */
    const tfplugin::Interpreter* interpreter = server->common.loaded ? server->interpreter : nullptr;
    const void* model = interpreter ? interpreter->model_data() : nullptr;
    const plugin::HandlerHooks hooks = {
        server, model, model ? interpreter->model_bytes() : 0, describe_model, describe_engine, put, post,
    };
    return plugin::handle_request(socket, method, target, headers, header_count, body, body_len, server, hooks);
}
