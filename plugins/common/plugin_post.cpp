/*
 * Shared steps of an engine's inference POST, each driven by hook records from the engine:
 * begin_post checks that a model is loaded and parses the query, load_body hands the body to a
 * Content-Type hook and then each multipart part to the part hook, the load helpers check input
 * bytes and copy them into a mapped tensor, run_timed runs the model and averages its time, and
 * reply_by_accept picks the reply form. A failing step sends its own reply, stores what sending
 * returned in *result and returns false so the caller stops.
 */
#include "plugin_post.h"

#include <string.h>

#include <string_view>

#include "platform.h"
#include "plugin_http.h"

namespace plugin {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) noexcept
{
    return text.substr(0, prefix.size()) == prefix;
}

/* One kind of body by the start of its Content-Type. */
struct BodyKind {
    std::string_view prefix;
    // A pointer to the BodyHooks member holding that kind's hook, so one loop serves all three
    // kinds.
    bool (*BodyHooks::*hook)(int, void*, const char*, size_t, int*);
};

constexpr BodyKind body_kinds[] = {
    {"image/", &BodyHooks::image},
    {PLUGIN_TENSOR_MIME, &BodyHooks::tensor},
    {PLUGIN_LABELS_PREFIX, &BodyHooks::labels},
};

} // namespace

bool begin_post(int socket, bool loaded, char* target, const plugin_query_hooks& hooks, plugin_query* query,
                int* result) noexcept
{
    if (!loaded) {
        *result = plugin_reply_text(socket, 428, "No Model Loaded");
        return false;
    }
    // The query is zeroed and both step bounds set to -1 before parsing, so fields not given keep
    // these defaults.
    memset(query, 0, sizeof *query);
    query->step_start = -1;
    query->step_end = -1;
    return plugin_parse_query(socket, target, &hooks, query, result);
}

bool load_body(int socket, const http_header* headers, size_t header_count, const char* body, size_t body_len,
               const BodyHooks& hooks, int* result) noexcept
{
    // Every Content-Type header is checked, not only the last; each goes to the first table entry
    // whose prefix matches, and a missing hook is passed over.
    for (size_t i = 0; i < header_count; ++i) {
        if (!http_header_is(&headers[i], "Content-Type"))
            continue;
        const std::string_view value = header_value(headers[i]);
        for (const BodyKind& kind : body_kinds) {
            if (!starts_with(value, kind.prefix))
                continue;
            auto hook = hooks.*kind.hook;
            if (hook && !hook(socket, hooks.user, body, body_len, result))
                return false;
            break;
        }
    }
    // Multipart parsing runs whenever a part hook exists, whatever the Content-Type said.
    if (!body || body_len == 0 || !hooks.part)
        return true;
    const char* pos = body;
    uint64_t left = body_len;
    while (left > 0) {
        multipart_part part;
        part.content_type[0] = '\0'; /* an untyped part has no type */
        uint64_t step = multipart_next_part(pos, left, part.name, part.filename, sizeof part.filename,
                                            part.content_type, sizeof part.content_type, &part.data, &part.length);
        // A step of 0 means no further part could be read, which ends the walk.
        if (step == 0)
            break;
        pos += step;
        left -= step;
        if (!hooks.part(socket, hooks.user, part, result))
            return false;
    }
    return true;
}

bool load_tensor_body(int socket, const RawInput& input, const char* body, size_t length, int64_t* input_time,
                      int* result) noexcept
{
    // The body must match the input tensor's byte size exactly.
    if (!input.present || input.size != length) {
        *result = plugin_reply_text(socket, 400, "Input Tensor Size Mismatch");
        return false;
    }
    if (!input.to) {
        *result = plugin_reply_text(socket, 500, "Failed Map Input Tensor");
        return false;
    }
    // Only the copy is timed into *input_time.
    const int64_t start = clock_now_ns();
    if (length)
        memcpy(input.to, body, length);
    *input_time = clock_now_ns() - start;
    return true;
}

int check_float32_part(const multipart_part& part, const Float32Input& input, const char** text) noexcept
{
    if (input.name) {
        const size_t n = strlen(input.name);
        const bool match = input.name_prefix ? strncmp(part.name, input.name, n) == 0
                                             : strcmp(part.name, input.name) == 0;
        if (!match) {
            *text = "Input Tensor Not Found";
            return 404;
        }
    }
    // The part's length must equal the input's byte size before its shape is looked at.
    if (part.length != input.size) {
        *text = "Input Tensor Size Mismatch";
        return 400;
    }
    int32_t shape[4];
    // The shape comes from the part's filename; a malformed one (0) still passes ShapeCheck::none
    // but fails both other checks.
    const int parsed = plugin_parse_shape(part.filename, shape);
    if (parsed < 0) {
        *text = "Input Tensor Rank Too High";
        return 400;
    }
    bool fits = true;
    switch (input.check) {
    case ShapeCheck::none:
        break;
    // hwc skips extent 0, so "2,224,224,3" passes against an input shape of 1,224,224,3, while all
    // refuses it.
    case ShapeCheck::hwc:
        fits = parsed > 0 && shape[1] == input.shape[1] && shape[2] == input.shape[2] && shape[3] == input.shape[3];
        break;
    case ShapeCheck::all:
        fits = parsed > 0 && memcmp(shape, input.shape, sizeof shape) == 0;
        break;
    }
    if (!fits) {
        *text = "POSTed Tensor Has Incorrect Shape";
        return 400;
    }
    return 0;
}

bool load_float32_part(int socket, const multipart_part& part, const Float32Input& input, void* to,
                       int* result) noexcept
{
    const char* text = nullptr;
    const int status = check_float32_part(part, input, &text);
    if (status) {
        *result = plugin_reply_text(socket, status, text);
        return false;
    }
    if (!to) {
        *result = plugin_reply_text(socket, 500, "Failed Map Input Tensor");
        return false;
    }
    if (part.length)
        memcpy(to, part.data, static_cast<size_t>(part.length));
    return true;
}

int run_timed(const RunHooks& hooks, int count, int64_t* run_time, int* runs) noexcept
{
    *run_time = 0;
    *runs = 0;
    if (count < 1)
        return 0;
    // Warm-up runs happen only when more than one run is asked for, and they are not timed.
    for (int i = 0; count > 1 && i < hooks.warmups; ++i) {
        const int status = hooks.run(hooks.user);
        if (status != 0)
            return status;
    }
    int made = 0;
    // The first run always happens; later ones stop early when stop_between_runs is set and a
    // server stop was requested.
    for (; made < count && (made == 0 || !hooks.stop_between_runs || !http_stop_requested()); ++made) {
        const int64_t start = clock_now_ns();
        const int status = hooks.run(hooks.user);
        *run_time += clock_now_ns() - start;
        // After a failed run *runs counts the runs before it, and *run_time stays a sum rather
        // than an average.
        if (status != 0) {
            *runs = made;
            return status;
        }
        if (hooks.after_run)
            hooks.after_run(hooks.user);
    }
    *runs = made;
    *run_time /= made;
    return 0;
}

int reply_by_accept(int socket, const http_header* headers, size_t header_count, const ReplyHooks& hooks) noexcept
{
    const http_header* accept = find_header(headers, header_count, "Accept");
    const std::string_view value = accept ? header_value(*accept) : std::string_view();
    // Accept must equal the tensor type exactly, not merely begin with it, and counts only when
    // the engine has a tensor hook.
    if (value == PLUGIN_TENSOR_MIME && hooks.tensor) {
        // No outputs gives an empty 204; more than one cannot fit in a single tensor body.
        if (hooks.output_count == 0)
            return http_respond(socket, 204, PLUGIN_TENSOR_MIME, 0, NULL, 0, (const char*)NULL);
        if (hooks.output_count > 1)
            return plugin_reply_text(socket, 400,
                                     "Only a single tensor can be returned using application/vnd.kestrune.tensor");
        return hooks.tensor(socket, hooks.user);
    }
    if (value == PLUGIN_TEXT_MIME)
        return hooks.text(socket, hooks.user);
    // No Accept header, or any other value, is answered with JSON.
    return hooks.json(socket, hooks.user);
}

} // namespace plugin
