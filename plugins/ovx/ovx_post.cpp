/* HTTP inference requests of the OpenVX plug-in: query, every body into the
 * graph's first input, whole-graph runs, and the tensor, label or JSON reply. */
#include "ovx_server.h"

#include <stdio.h>
#include <string.h>

#include "http.h"
#include "platform.h"
#include "plugin_describe.h"
#include "plugin_post.h"

namespace ovx {
namespace {

// Per-request state handed to the body and reply hooks as their user pointer: the server plus the
// query that begin_post parses. v1_post zeroes it first, so any query field that begin_post leaves
// unset reads as zero.
struct Post {
    nn_server* server;
    plugin_query q;
};

// Valid only for hooks that were given &post. The query hooks and run_once are given the server
// pointer instead, and cast it themselves.
Post& post_of(void* user)
{
    return *static_cast<Post*>(user);
}

/* ---- query ------------------------------------------------------------------ */

bool find_layer(void* user, const char* name, uint32_t* index)
{
    // The query hooks' user pointer is the server itself, not a Post.
    nn_server* server = static_cast<nn_server*>(user);
    const uint32_t i = nn_model_layer_lookup(server->model, name);
    // A name that is not found (UINT32_MAX) and an index at or past the layer count are both
    // refused, so *index is written only for a layer that exists. With 5 layers, for example, an
    // index of 5 gives false.
    if (i == UINT32_MAX || i >= nn_model_layer_count(server->model))
        return false;
    *index = i;
    return true;
}

/* Nothing runs layer by layer here: the start is only range-checked. */
int check_step(void* user, int* start, int* end, const char** text)
{
    (void)end;
    nn_server* server = static_cast<nn_server*>(user);
    // The cast to unsigned turns a negative start such as -1 into a huge value, so it fails the
    // same test as a start past the last layer. The status and text go back for the caller to
    // send; end is never checked.
    if (static_cast<unsigned>(*start) >= nn_model_layer_count(server->model)) {
        *text = "Starting Step Out of Range";
        return 400;
    }
    return 0;
}

/* ---- inputs: all into graph input 0 --------------------------------------------- */

/* Raw bytes, exactly the input's size; false when the reply was sent. */
bool copy_input(int socket, nn_server* server, const char* data, uint64_t length, int* result)
{
    // graph_input is null when nothing is loaded or the graph has no input. Only the total byte
    // count is compared, so any body of exactly that length is accepted.
    ovxlib_tensor* tensor = graph_input(server);
    if (!tensor || vsi_nn_tensor_bytes(tensor) != length) {
        *result = plugin_reply_text(socket, 400, "Input Tensor Size Mismatch");
        return false;
    }
    // input_time covers only the copy into the tensor, and it is stored even when the copy fails.
    const int64_t start = clock_now_ns();
    const int status = vsi_nn_CopyDataToTensor(server->graph, tensor, reinterpret_cast<const uint8_t*>(data));
    server->input_time = clock_now_ns() - start;
    if (status != 0) {
        *result = plugin_reply_text(socket, 500, "Failed Map Input Tensor");
        return false;
    }
    return true;
}

bool image_body(int socket, void* user, const char* body, size_t length, int* result)
{
    // The image is decoded straight into graph input 0 with the query's preprocessing options, and
    // the decode time is kept for the JSON reply head.
    Post& post = post_of(user);
    nn_server* server = post.server;
    const int64_t start = clock_now_ns();
    const int status = vsi_nn_tensor_load_image(server->graph, graph_input(server),
                                                reinterpret_cast<const uint8_t*>(body), length, post.q.imgproc);
    server->decode_time = clock_now_ns() - start;
    // Any nonzero status from the loader becomes 415. *result carries what was sent, and false
    // stops the body loading.
    if (status != 0) {
        *result = plugin_reply_text(socket, 415, "Invalid or Unsupported Image Format");
        return false;
    }
    return true;
}

bool tensor_body(int socket, void* user, const char* body, size_t length, int* result)
{
    // A raw tensor body follows copy_input's rules: exact byte size, no name or shape check.
    return copy_input(socket, post_of(user).server, body, length, result);
}

/* A float32 tensor part goes to input 0 whatever its name, checked only for
 * its size; every other part (a pixmap too) is skipped. */
bool tensor_part(int socket, void* user, const multipart_part& part, int* result)
{
    // Returning true skips this part and lets loading go on. Each float32 part is copied into the
    // same tensor, so when several are sent the last one is what the graph sees.
    if (strcmp(part.content_type, PLUGIN_FLOAT32_MIME) != 0)
        return true;
    nn_server* server = post_of(user).server;
    // Checked here so that a graph without an input answers 404; copy_input alone would report it
    // as a 400 size mismatch.
    if (!graph_input(server)) {
        *result = plugin_reply_text(socket, 404, "Input Tensor Not Found");
        return false;
    }
    return copy_input(socket, server, part.data, part.length, result);
}

/* ---- replies --------------------------------------------------------------------- */

int run_once(void* user)
{
    // Adapts run() to the status the run hooks expect: 0 on success, NN_ERROR_INTERNAL on any
    // ovxlib failure.
    return run(static_cast<nn_server*>(user)) ? 0 : NN_ERROR_INTERNAL;
}

/* A host copy of a tensor's bytes, given back with vsi_nn_Free. */
struct HostCopy {
    uint8_t* data;
    // data is null when the conversion fails, and the destructor frees only a non-null buffer.
    // Copying is deleted so that the buffer is freed exactly once.
    HostCopy(ovxlib_graph* graph, ovxlib_tensor* tensor) : data(vsi_nn_ConvertTensorToData(graph, tensor)) {}
    ~HostCopy()
    {
        if (data)
            vsi_nn_Free(data);
    }
    HostCopy(const HostCopy&) = delete;
    HostCopy& operator=(const HostCopy&) = delete;
};

/* The one requested output's bytes, its sizes last to first. */
int tensor_reply(int socket, void* user)
{
    Post& post = post_of(user);
    nn_server* server = post.server;
    // Only the first requested output is sent, whatever output_count says. A skipped layer has no
    // tensor and answers 404.
    ovxlib_tensor* tensor = layer_tensor(server, post.q.outputs[0]);
    if (!tensor)
        return plugin_reply_text(socket, 404, "Output Tensor Not Found");
    const HostCopy copy(server->graph, tensor);
    if (!copy.data)
        return plugin_reply_text(socket, 500, "Output Tensor Empty");
    int32_t dims[OVXLIB_MAX_DIMS];
    // dim_count is clamped so that no more than OVXLIB_MAX_DIMS sizes are ever written into dims.
    const int count = static_cast<int>(tensor->attr.dim_count < OVXLIB_MAX_DIMS ? tensor->attr.dim_count
                                                                                : OVXLIB_MAX_DIMS);
    for (int i = 0; i < count; ++i)
        dims[i] = static_cast<int32_t>(tensor->attr.sizes[i]);
    char shape_text[32];
    // The final true gives the reversed order described above: sizes stored as {224, 224, 3, 1}
    // are listed 1, 3, 224, 224.
    plugin_shape_text(shape_text, sizeof shape_text, dims, count, true);
    return plugin_reply_tensor(socket, copy.data, vsi_nn_tensor_bytes(tensor), type_name(tensor), shape_text,
                               server->run_time);
}

/* Top-1 of graph output 0 as text. */
int label_reply(int socket, void* user)
{
    nn_server* server = post_of(user).server;
    // The label comes from graph output 0, never from any requested output.
    ovxlib_tensor* tensor = graph_output(server);
    if (!tensor)
        return plugin_reply_text(socket, 404, "Output tensor not found");
    int32_t index = 0;
    float score = 0.0f;
    // The last argument is the byte size of score. Any failure answers 500 through the server's
    // JSON buffer.
    if (vsi_nn_argmax(server->graph, tensor, &index, &score, sizeof score) != 0)
        return plugin_reply_format(socket, &server->common.json, 500, "ArgMax Error\n");
    return plugin_reply_label(socket, &server->common.json, nn_model_label(server->model, index), index, score,
                              server->run_time);
}

/* Whether the JSON reply with the requested outputs stays within the limit. */
bool json_reply_fits(nn_server* server, const plugin_query& q)
{
    // The callback gives a byte bound for output i. Once a single object passes MAX_JSON_REPLY the
    // bound is pinned at UINT64_MAX rather than adding extra to it.
    return plugin::json_reply_fits(q.id, static_cast<size_t>(q.output_count), [&](size_t i) {
        const uint32_t layer = q.outputs[i];
        const char* name = nn_model_layer_name(server->model, layer);
        const char* type = nn_model_layer_type(server->model, layer);
        // The tensor is null for a skipped layer; it then counts as type "NONE" with 0 data bytes,
        // and a null name counts as "".
        ovxlib_tensor* tensor = layer_tensor(server, layer);
        size_t dims = 0;
        (void)nn_model_layer_shape(server->model, layer, &dims);
        const uint64_t one = plugin::output_object_bound(name ? name : "", type_name(tensor), dims,
                                                         tensor ? vsi_nn_tensor_bytes(tensor) : 0);
        /* "type" and "avg_timing" besides what an output object holds. */
        const uint64_t extra = 64 + json_escaped_length(type ? type : "", SIZE_MAX);
        return one > plugin::MAX_JSON_REPLY ? UINT64_MAX : one + extra;
    });
}

int json_reply(int socket, void* user)
{
    Post& post = post_of(user);
    nn_server* server = post.server;
    const plugin_query& q = post.q;
    // Checked before anything is written, so an oversized reply becomes a 500 text instead of a
    // cut-off document.
    if (!json_reply_fits(server, q))
        return plugin_reply_text(socket, 500, PLUGIN_JSON_TOO_LARGE);
    // out reads false once a write fails. Every later step tests it, and the object is still
    // closed before pos() bytes are sent.
    plugin::JsonWriter out(server->common.json);
    out.open_object();
    plugin::write_reply_head(out, server->run_time, server->decode_time, server->input_time, q.id);
    if (out && q.output_count) {
        out.open_array("outputs");
        for (int i = 0; out && i < q.output_count; ++i)
            write_layer(out, server, q.outputs[i], true, false);
        out.close_array();
    } else if (out) {
        /* Without a tensor for graph output 0 the object ends here. */
        ovxlib_tensor* tensor = graph_output(server);
        if (tensor) {
            int32_t index = 0;
            float score = 0.0f;
            // A failing argmax abandons the half-written document and sends the internal error
            // reply instead.
            if (vsi_nn_argmax(server->graph, tensor, &index, &score, sizeof score) != 0)
                return reply_internal_error(socket, server, "argmax failed: ");
            const char* label = nn_model_label(server->model, index);
            // A class index without a label writes neither label nor softmax.
            if (label)
                out.str("label", label).number("softmax", static_cast<double>(score));
        }
    }
    out.close_object();
    return plugin_reply_document(socket, &server->common.json, 200, out.pos());
}

} // namespace

int v1_post(int socket, char* target, http_header* headers, size_t header_count, char* body, size_t body_len,
            nn_server* server)
{
    // The request goes through four steps in order: query, body into input 0, runs, then the reply
    // chosen by Accept. Each earlier step sends its own error reply and returns its status through
    // result.
    Post post;
    memset(&post, 0, sizeof post);
    post.server = server;
    int result = 0;
    const plugin_query_hooks query{server, PLUGIN_MAX_OUTPUTS, find_layer, check_step};
    // False means a reply has already gone out and result holds its status.
    if (!plugin::begin_post(socket, server->common.loaded, target, query, &post.q, &result))
        return result;
    // The Post is the user pointer of every body hook, so they read the query's imgproc and the
    // server through it.
    const plugin::BodyHooks inputs{&post, image_body, tensor_body, nullptr, tensor_part};
    if (!plugin::load_body(socket, headers, header_count, body, body_len, inputs, &result))
        return result;
    /* run 0 leaves the last run's tensors and time; a negative count runs
     * nothing and reports 0; more than one run starts with two warm-ups. */
    if (post.q.run != 0) {
        const plugin::RunHooks runs{server, 2, run_once, nullptr, true};
        // The count of runs made is not used afterwards; only server->run_time carries the outcome
        // into the reply.
        int made = 0;
        if (plugin::run_timed(runs, post.q.run, &server->run_time, &made) != 0)
            return reply_internal_error(socket, server, "model error: ");
    }
    // output_count lets reply_by_accept choose among the tensor, label and JSON replies.
    const plugin::ReplyHooks replies{&post, post.q.output_count, tensor_reply, label_reply, json_reply};
    return plugin::reply_by_accept(socket, headers, header_count, replies);
}

} // namespace ovx
