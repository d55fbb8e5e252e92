/* HTTP inference requests of the runtime plug-in: query, inputs from the
 * body, running, and the tensor, label or JSON reply. */
#include "rt_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "http.h"
#include "multipart.h"
#include "platform.h"
#include "json_writer.h"
#include "plugin_http.h"
#include "plugin_image.h"
#include "plugin_post.h"
#include "scoped.h"

namespace {

// This content type selects both the pixmap input path in body_part and the pixmap reply form in
// reply_json.
constexpr const char pixmap_mime[] = "image/x-portable-pixmap";

} // namespace

typedef struct post_request {
    plugin_query q;
    // body_part overwrites these two fields for every part, so after the body they describe the
    // last part only. The memset in v1_post leaves them empty when the body has no parts.
    char last_type[MULTIPART_FIELD_SIZE];     /* content type of the last part */
    char last_filename[MULTIPART_FIELD_SIZE]; /* its filename */
} post_request;

static int reply_model_error(int socket, nn_server* server, const char* format, int status)
{
    // The format must hold exactly one %s, which receives the status text.
    char* end = error_json(server->common.json.text, server, format, rt_status_text(status));
    return plugin_reply_document(socket, &server->common.json, 500, end);
}

/* ---- query ------------------------------------------------------------------ */

static bool find_layer(void* user, const char* name, uint32_t* index)
{
    nn_server* server = static_cast<nn_server*>(user);
    // UINT32_MAX marks a name that was not found. An index at or past the layer count is rejected
    // as well.
    uint32_t i = nn_model_layer_lookup(server->model, name);
    if (i == UINT32_MAX || i >= nn_model_layer_count(server->model))
        return false;
    *index = i;
    return true;
}

/* Steps start inside the model and end at its last layer at the latest. */
static int check_step(void* user, int* start, int* end, const char** text)
{
    nn_server* server = static_cast<nn_server*>(user);
    size_t layers = nn_model_layer_count(server->model);
    // The unsigned cast makes a negative start fail too: -1 becomes 4294967295, which is at least
    // the layer count, so the reply is 400.
    if ((unsigned)*start >= layers) {
        *text = "Starting Step Out of Range";
        return 400;
    }
    // An end past the model is clamped. For example, with 10 layers an end of 15 becomes 10, and
    // so does -1, which casts to a huge size_t.
    if ((size_t)*end > layers)
        *end = (int)layers;
    return 0;
}

/* ---- inputs ------------------------------------------------------------------ */

static nn_tensor* input_tensor(nn_server* server)
{
    size_t count = 0;
    // The model's first declared input is preferred; the configured input name is used only when
    // the model lists no inputs.
    const uint32_t* inputs = nn_model_inputs(server->model, &count);
    if (inputs && count)
        return nn_context_tensor_index(server->context, inputs[0]);
    return nn_context_tensor(server->context, server->common.input_name);
}

/* Copies `length` bytes into the tensor; false (500 sent) when it may not
 * be written. */
static bool write_input(nn_server* server, nn_tensor* tensor, const void* data, size_t length)
{
    kestrune::WriteMap to;
    // The caller has already matched length to the tensor size, so the copy fills the tensor
    // exactly.
    if (!rt_tensor_accepts_input(server, tensor) || !to.map(tensor))
        return false;
    memcpy(to.data(), data, length);
    // The mapping is released before the IO time is read, and that reading becomes the request's
    // input time.
    to.reset();
    server->input_time = nn_tensor_io_time(tensor);
    return true;
}

/* The header of a pixmap part: the magic line, the width up to a blank,
 * the height and the maximum-value line; the pixel bytes follow. */
struct PixmapHeader {
    std::string_view magic, maxval;
    int width = 0, height = 0;
    // The number of header bytes, which is also the offset where the pixel bytes start.
    size_t length = 0;
};

/* False when the part does not begin with the four fields. */
static bool pixmap_header(std::string_view data, PixmapHeader* h)
{
    size_t at = 0;
    // Each field ends at its stop character, and parsing continues right after it. For example,
    // "P6\n4 2\n255\n" gives magic "P6", width "4", height "2", maxval "255" and length 11.
    auto field = [&](char stop, std::string_view* token) {
        const size_t end = data.find(stop, at);
        if (end == std::string_view::npos)
            return false;
        *token = data.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string_view w, ht;
    // The width must be followed by exactly one space and the other fields by newlines, so headers
    // with comment lines or other spacing are rejected as mismatches.
    if (!field('\n', &h->magic) || !field(' ', &w) || !field('\n', &ht) || !field('\n', &h->maxval) ||
        !plugin::parse_count(w, &h->width) || !plugin::parse_count(ht, &h->height))
        return false;
    h->length = at;
    return true;
}

/* The pixmap part into the tensor named "input", each byte b as the float
 * b x 0.007843138 - 1.  True when loaded; otherwise the reply was sent. */
static bool load_pixmap(int socket, nn_server* server, const char* data, uint64_t length, int* result)
{
    // This uses the tensor named "input", not input_tensor's choice, and it must hold 32-bit
    // floats.
    nn_tensor* tensor = nn_context_tensor(server->context, "input");
    if (!tensor) {
        *result = plugin_reply_text(socket, 404, "Input Tensor Not Found");
        return false;
    }
    if (nn_tensor_type(tensor) != NN_TYPE_F32) {
        *result = plugin_reply_text(socket, 400, "Input Tensor Size Mismatch");
        return false;
    }
    static const char* const mismatch = "Image does not match input volume";
    static const char* const unsupported = "Invalid or Unsupported Image Format";
    PixmapHeader h;
    if (!pixmap_header(std::string_view(data, (size_t)length), &h)) {
        *result = plugin_reply_text(socket, 400, mismatch);
        return false;
    }
    /* Raw RGB bytes only: other magics are other formats (P3 text, P5 grey),
     * another maximum another sample size or scale. */
    if (h.magic != "P6" || h.maxval != "255") {
        *result = plugin_reply_text(socket, 415, unsupported);
        return false;
    }
    // Computed in 64 bits so a large width times height cannot wrap. A 4x2 picture needs 24
    // values, the tensor volume must be exactly 24, and at least 24 bytes must follow the header.
    const uint64_t volume = (uint64_t)h.width * (uint64_t)h.height * 3u;
    const int tensor_volume = nn_tensor_volume(tensor);
    if (tensor_volume < 0 || (uint64_t)tensor_volume != volume || length - h.length < volume) {
        *result = plugin_reply_text(socket, 400, mismatch);
        return false;
    }
    kestrune::WriteMap map;
    if (!rt_tensor_accepts_input(server, tensor) || !map.map(tensor)) {
        *result = plugin_reply_text(socket, 500, "Failed Map Input Tensor");
        return false;
    }
    /* Decoded at the picture's own size, which the input's volume is: never
     * resized. */
    const plugin_image_target target = {h.height,   h.width, 3, PLUGIN_ELEMENT_FLOAT32, PLUGIN_LAYOUT_NHWC,
                                        map.data(), nn_tensor_size(tensor)};
    if (plugin_image_load(&target, data, (size_t)length, PLUGIN_IMAGE_SIGNED_NORMALIZE) != NN_SUCCESS) {
        *result = plugin_reply_text(socket, 415, unsupported);
        return false;
    }
    return true;
}

/* The request being answered, as the body, run and reply hooks see it. */
struct post_state {
    nn_server* server;
    post_request* req;
};

static bool image_body(int socket, void* user, const char* body, size_t body_len, int* result)
{
    post_state* st = static_cast<post_state*>(user);
    nn_server* server = st->server;
    // The input check runs only when a tensor exists. A missing tensor becomes
    // NN_ERROR_INVALID_PARAMETER below and is answered 415 like an undecodable image.
    nn_tensor* tensor = input_tensor(server);
    if (tensor && !rt_tensor_accepts_input(server, tensor)) {
        *result = plugin_reply_text(socket, 500, "Failed Map Input Tensor");
        return false;
    }
    int64_t start = clock_now_ns();
    int status = tensor ? nn_tensor_load_image_ex(tensor, body, body_len, st->req->q.imgproc)
                        : NN_ERROR_INVALID_PARAMETER;
    // The decode time is recorded even when decoding fails.
    server->decode_time = clock_now_ns() - start;
    if (status != 0) {
        *result = plugin_reply_text(socket, 415, "Invalid or Unsupported Image Format");
        return false;
    }
    return true;
}

static bool tensor_body(int socket, void* user, const char* body, size_t body_len, int* result)
{
    nn_server* server = static_cast<post_state*>(user)->server;
    nn_tensor* tensor = input_tensor(server);
    // The body must be exactly the tensor's byte size; there is no partial or padded input.
    if (!tensor || nn_tensor_size(tensor) != body_len) {
        *result = plugin_reply_text(socket, 400, "Input Tensor Size Mismatch");
        return false;
    }
    if (!write_input(server, tensor, body, body_len)) {
        *result = plugin_reply_text(socket, 500, "Failed Map Input Tensor");
        return false;
    }
    return true;
}

static bool float32_part(int socket, nn_server* server, const multipart_part& part, int* result)
{
    // A float32 part is written into the tensor whose name matches the part's name, so one body
    // can fill several inputs.
    nn_tensor* tensor = nn_context_tensor(server->context, part.name);
    if (!tensor) {
        *result = plugin_reply_text(socket, 404, "Input Tensor Not Found");
        return false;
    }
    // The expected byte size and shape come from the tensor; check_float32_part returns an HTTP
    // status and text when the part does not match.
    plugin::Float32Input input = {nullptr, false, nn_tensor_size(tensor), plugin::ShapeCheck::all, {-1, -1, -1, -1}};
    if (const int32_t* shape = nn_tensor_shape(tensor))
        memcpy(input.shape, shape, sizeof input.shape);
    const char* text = nullptr;
    if (int status = plugin::check_float32_part(part, input, &text)) {
        *result = plugin_reply_text(socket, status, text);
        return false;
    }
    if (!write_input(server, tensor, part.data, (size_t)part.length)) {
        *result = plugin_reply_text(socket, 500, "Failed Map Input Tensor");
        return false;
    }
    return true;
}

static bool body_part(int socket, void* user, const multipart_part& part, int* result)
{
    post_state* st = static_cast<post_state*>(user);
    post_request* req = st->req;
    memcpy(req->last_type, part.content_type, sizeof req->last_type);
    memcpy(req->last_filename, part.filename, sizeof req->last_filename);
    // Float32 parts fill named tensors. Any other content type except a pixmap is accepted and
    // ignored.
    if (strcmp(part.content_type, PLUGIN_FLOAT32_MIME) == 0)
        return float32_part(socket, st->server, part, result);
    if (strcmp(part.content_type, pixmap_mime) == 0) {
        size_t layers = nn_model_layer_count(st->server->model);
        // A pixmap part replaces the requested outputs with just the last layer and forces exactly
        // one run, which reply_pixmap relies on.
        req->q.output_count = 0;
        if (layers)
            req->q.outputs[req->q.output_count++] = (uint32_t)(layers - 1);
        req->q.run = 1;
        return load_pixmap(socket, st->server, part.data, part.length, result);
    }
    return true;
}

/* ---- running ------------------------------------------------------------------- */

static int run_once(void* user)
{
    nn_server* server = static_cast<nn_server*>(user);
    // layer_timing_count serves as the layer count here. The last tensor is synced only when the
    // server has an engine.
    size_t layers = server->layer_timing_count;
    nn_tensor* last = layers ? nn_context_tensor_index(server->context, layers - 1) : NULL;
    int status = nn_context_run(server->context);
    if (status == 0 && server->engine && last)
        status = nn_tensor_sync(last);
    return status;
}

static void add_layer_times(void* user)
{
    nn_server* server = static_cast<nn_server*>(user);
    // Called once per run, so layer_timing holds sums until run_model divides them.
    for (size_t i = 0; i < server->layer_timing_count; ++i) {
        nn_tensor* t = nn_context_tensor_index(server->context, i);
        if (t)
            server->layer_timing[i] += nn_tensor_time(t);
    }
}

static bool run_model(int socket, nn_server* server, post_request* req, int* result)
{
    size_t layers = server->layer_timing_count;
    // Step mode runs layers step_start up to step_end - 1 one at a time. For example, start 2 and
    // end 5 clears slots 0 to 4 and then steps layers 2, 3 and 4, leaving layers 0 and 1 at 0.
    if (req->q.run == 0 && req->q.step_start >= 0) {
        int end = req->q.step_end < 0 ? 0 : req->q.step_end;
        for (int i = 0; i < end && (size_t)i < layers; ++i)
            server->layer_timing[i] = 0;
        for (int i = req->q.step_start; i < end; ++i) {
            int status = nn_context_step(server->context, (size_t)i);
            if (status != 0) {
                *result = reply_model_error(socket, server, "model error: %s", status);
                return false;
            }
            nn_tensor* t = nn_context_tensor_index(server->context, (size_t)i);
            // Only indices inside the timing array are recorded, since step_end is not checked
            // against layer_timing_count.
            if (t && (size_t)i < layers)
                server->layer_timing[i] += nn_tensor_time(t);
        }
        return true;
    }
    // With no run and no step requested, nothing executes and the reply reads the tensors as they
    // stand.
    if (req->q.run == 0)
        return true;
    for (size_t i = 0; i < layers; ++i)
        server->layer_timing[i] = 0;
    /* A program told to stop (SIGINT) ends a long request between runs. */
    const plugin::RunHooks hooks = {server, 0, run_once, add_layer_times, true};
    int runs = 0;
    // run_timed stores the total time in run_time and reports in runs how many runs actually
    // happened, which may be fewer than requested when stopped.
    int status = plugin::run_timed(hooks, req->q.run, &server->run_time, &runs);
    if (status != 0) {
        *result = reply_model_error(socket, server, "model error: %s", status);
        return false;
    }
    // Dividing by the actual run count turns the sums into averages. For example, 3 runs with a
    // total of 900 give 300; with zero runs the sums stay 0.
    for (size_t i = 0; runs > 0 && i < layers; ++i)
        server->layer_timing[i] /= runs;
    return true;
}

/* ---- replies --------------------------------------------------------------------- */

/* The one output the request named. */
static int reply_tensor(int socket, void* user)
{
    nn_server* server = static_cast<post_state*>(user)->server;
    const post_request* req = static_cast<post_state*>(user)->req;
    // Only the first requested output is sent, even when the query listed several.
    nn_tensor* tensor = nn_context_tensor_index(server->context, req->q.outputs[0]);
    if (!tensor)
        return plugin_reply_text(socket, 404, "Output Tensor Not Found");
    // The output time is taken after the sync, from the tensor's IO time.
    nn_tensor_sync(tensor);
    server->output_time = nn_tensor_io_time(tensor);
    kestrune::ReadMap data(tensor);
    if (!data)
        return plugin_reply_text(socket, 500, "Output Tensor Empty");
    // The shape text is limited to this 32-byte buffer.
    char shape_text[32];
    plugin_shape_text(shape_text, sizeof shape_text, nn_tensor_shape(tensor), nn_tensor_dims(tensor), false);
    return plugin_reply_tensor(socket, data.data(), nn_tensor_size(tensor), rt_type_name(nn_tensor_type(tensor)),
                               shape_text, server->run_time);
}

static int reply_argmax_error(int socket, nn_server* server, int status)
{
    return plugin_reply_format(socket, &server->common.json, 500, "ArgMax Error: %s\n", rt_status_text(status));
}

static int reply_label(int socket, void* user)
{
    nn_server* server = static_cast<post_state*>(user)->server;
    size_t count = 0;
    // The model's first declared output is preferred; the configured output name is used only when
    // the model lists no outputs.
    const uint32_t* outputs = nn_model_outputs(server->model, &count);
    nn_tensor* tensor = outputs && count ? nn_context_tensor_index(server->context, outputs[0])
                                         : nn_context_tensor(server->context, server->common.output_name);
    if (!tensor)
        return plugin_reply_text(socket, 404, "Output tensor not found");
    nn_tensor_sync(tensor);
    server->output_time = nn_tensor_io_time(tensor);
    int index = 0;
    float score = 0.0f;
    // The index of the top value and its score select the label reported to the client.
    int status = nn_argmax(tensor, &index, &score, sizeof score);
    if (status != 0)
        return reply_argmax_error(socket, server, status);
    return plugin_reply_label(socket, &server->common.json, nn_model_label(server->model, index), index, score,
                              server->run_time);
}

/* Whether the builder form with the listed outputs stays within the
 * limit: their base64 data, names and a fixed allowance for everything
 * else. */
static bool builder_reply_fits(nn_server* server, const post_request* req)
{
    // Each output is estimated as 512 bytes plus its escaped name, escaped type and base64 data
    // size. Returning UINT64_MAX for data that alone exceeds the limit makes the whole reply fail
    // the check.
    return plugin::json_reply_fits(req->q.id, (size_t)req->q.output_count, [&](size_t i) -> uint64_t {
        uint32_t layer = req->q.outputs[i];
        const char* name = nn_model_layer_name(server->model, layer);
        const char* type = nn_model_layer_type(server->model, layer);
        nn_tensor* tensor = nn_context_tensor_index(server->context, layer);
        const uint64_t data = tensor ? json_base64_length(nn_tensor_size(tensor)) : 0;
        if (data > plugin::MAX_JSON_REPLY)
            return UINT64_MAX;
        return 512 + json_escaped_length(name ? name : "", SIZE_MAX) + json_escaped_length(type ? type : "", SIZE_MAX) +
               data;
    });
}

static int reply_builder(int socket, nn_server* server, const post_request* req)
{
    // An oversize reply is refused with 500 before anything is written into the JSON buffer.
    if (!builder_reply_fits(server, req))
        return plugin_reply_text(socket, 500, PLUGIN_JSON_TOO_LARGE);
    plugin::JsonWriter out(server->common.json);
    out.open_object();
    plugin::write_reply_head(out, server->run_time, server->decode_time, server->input_time, req->q.id);
    // Each writer step checks the writer's state, so writing stops at the first failure.
    if (out && req->q.output_count) {
        out.open_array("outputs");
        for (int i = 0; out && i < req->q.output_count; ++i)
            rt_write_layer(out, server, req->q.outputs[i], true, false);
        out.close_array();
    } else if (out) {
        nn_tensor* tensor = nn_context_tensor(server->context, server->common.output_name);
        if (tensor) {
            int index = 0;
            float score = 0.0f;
            int status = nn_argmax(tensor, &index, &score, sizeof score);
            if (status != NN_SUCCESS)
                return reply_model_error(socket, server, "argmax failed: %s", status);
            const char* label = nn_model_label(server->model, index);
            if (label)
                out.str("label", label).number("softmax", static_cast<double>(score));
        }
    }
    out.close_object();
    return plugin_reply_document(socket, &server->common.json, 200, out.pos());
}

/* Seconds with six decimals, as the pixmap form gives every time. */
static plugin::JsonWriter& seconds(plugin::JsonWriter& out, const char* name, int64_t ns)
{
    // For example, 1,500,000 ns is written as 0.001500.
    return out.decimal(name, (double)ns / 1e9, 6);
}

/* [{"id", "label", "softmax" (percent, whole), "timing": {"inference",
 * "input", "output", "op_timings": [{"name", "type", "seconds"} per layer]}}] */
static int reply_pixmap(int socket, nn_server* server, const post_request* req)
{
    size_t layers = nn_model_layer_count(server->model);
    // The pixmap reply always reads the last layer, matching the output body_part forced for the
    // pixmap part.
    nn_tensor* tensor = layers ? nn_context_tensor_index(server->context, layers - 1) : NULL;
    if (!tensor)
        return plugin_reply_text(socket, 404, "Output tensor not found");
    int index = 0;
    float score = 0.0f;
    int status = nn_argmax(tensor, &index, &score, sizeof score);
    if (status != NN_SUCCESS)
        return reply_argmax_error(socket, server, status);
    const char* label = nn_model_label(server->model, index);
    plugin::JsonWriter out(server->common.json);
    out.open_array(nullptr).open_object();
    out.str("id", req->last_filename).str("label", label ? label : "unknown");
    // The score becomes a whole percent by truncation: 0.987 gives 98.
    out.int32("softmax", (int)(score * 100.0f)).open_object("timing");
    seconds(out, "inference", server->run_time);
    seconds(out, "input", server->input_time);
    seconds(out, "output", nn_tensor_io_time(tensor));
    out.open_array("op_timings");
    for (size_t i = 0; out && i < layers; ++i) {
        const char* name = nn_model_layer_name(server->model, i);
        const char* type = nn_model_layer_type(server->model, i);
        out.open_object().str("name", name ? name : "").str("type", type ? type : "");
        // These are the per-run averages left by run_model.
        seconds(out, "seconds", i < server->layer_timing_count ? server->layer_timing[i] : 0).close_object();
    }
    // Closes, in order, op_timings, timing, the entry object and the outer array.
    out.close_array().close_object().close_object().close_array();
    return plugin_reply_document(socket, &server->common.json, 200, out.pos());
}

/* The pixmap form when the last part was a pixmap, else the builder form. */
static int reply_json(int socket, void* user)
{
    nn_server* server = static_cast<post_state*>(user)->server;
    const post_request* req = static_cast<post_state*>(user)->req;
    // The choice rests on the last part's content type, so a pixmap followed by another part gets
    // the builder form.
    if (strcmp(req->last_type, pixmap_mime) == 0)
        return reply_pixmap(socket, server, req);
    return reply_builder(socket, server, req);
}

int v1_post(int socket, char* target, http_header* headers, size_t header_count, char* body, size_t body_len,
            nn_server* server)
{
    // Zeroing the request empties last_type, so requests without a pixmap part get the builder
    // form.
    post_request req;
    memset(&req, 0, sizeof req);
    int result = 0;
    const plugin_query_hooks hooks = {server, PLUGIN_MAX_OUTPUTS, find_layer, check_step};
    // From here on, each false return means a reply has already been sent and result holds what
    // sending it returned.
    if (!plugin::begin_post(socket, server->common.loaded, target, hooks, &req.q, &result))
        return result;
    post_state state = {server, &req};
    // Raw images go to image_body, raw tensors to tensor_body, and multipart parts to body_part;
    // the null slot takes no hook.
    const plugin::BodyHooks body_hooks = {&state, image_body, tensor_body, nullptr, body_part};
    if (!plugin::load_body(socket, headers, header_count, body, body_len, body_hooks, &result))
        return result;
    if (!run_model(socket, server, &req, &result))
        return result;
    // The three reply forms share the post_state, and the requested output count is passed along
    // with them.
    const plugin::ReplyHooks reply_hooks = {&state, req.q.output_count, reply_tensor, reply_label, reply_json};
    return plugin::reply_by_accept(socket, headers, header_count, reply_hooks);
}
