/*
 * Dispatches each HTTP request of an engine plug-in by method, after making sure the server's
 * reply buffer holds at least PLUGIN_MIN_REPLY_BUFFER bytes. GET is routed here: targets beginning
 * with "/v1/model" give either the model bytes (when an Accept header asks for the KFM type) or
 * the model description, and any other target gives the engine description. PUT, POST and both
 * description documents are left to the plug-in's HandlerHooks.
 */
#include "plugin_handler.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "plugin.h"
#include "plugin_http.h"

namespace plugin {

// The buffer only grows, so one already at or above size is left alone. realloc keeps the old
// text, so only a buffer that had no capacity gets a terminator; a failed realloc leaves json
// untouched. Example: capacity 0 and size 4096 give a 4096-byte block holding the empty text.
bool reply_reserve(json_buffer& json, uint64_t size) noexcept
{
    if (json.capacity >= size)
        return true;
    // Where size_t is narrower than 64 bits, a larger size would be cut short by the cast.
    if (size > SIZE_MAX)
        return false;
    char* text = static_cast<char*>(realloc(json.text, static_cast<size_t>(size)));
    if (!text)
        return false;
    if (json.capacity == 0)
        text[0] = '\0';
    json.text = text;
    json.capacity = size;
    return true;
}

namespace {

/* The model's targets: every target that begins with "/v1/model" ("/v1/model", "/v1/model?x", "/v1/models"),
 * which clients of the documented API rely on; every other target is the engine's. */
bool is_model_target(std::string_view target) noexcept
{
    constexpr std::string_view model = "/v1/model";
    // A prefix compare: substr clamps to the target's length, so a short target such as "/v1"
    // compares unequal instead of failing.
    return target.substr(0, model.size()) == model;
}

int get(int socket, const char* target, const http_header* headers, size_t header_count, bool loaded,
        const HandlerHooks& hooks)
{
    if (!is_model_target(target))
        return hooks.engine_description(socket, hooks.user);
    // Only an Accept value that equals the KFM type as a whole, case aside, asks for the model
    // bytes; a header listing several types does not match and falls through to the description.
    for (size_t i = 0; i < header_count; ++i) {
        if (!http_header_is(&headers[i], "Accept") || !equals_nocase(header_value(headers[i]), PLUGIN_KFM_MIME))
            continue;
        if (!loaded)
            return plugin_reply_text(socket, 428, "No Model Loaded");
        /* An engine that handed the file to its library (-m) keeps no copy
         * of its bytes: say so rather than answer an empty model. */
        if (!hooks.model || hooks.model_size == 0)
            return plugin_reply_text(socket, 404, PLUGIN_MODEL_NOT_KEPT);
        return http_respond(socket, 200, PLUGIN_KFM_MIME, static_cast<size_t>(hooks.model_size), hooks.model, 0,
                            (const char*)NULL);
    }
    if (!loaded)
        return plugin_reply_text(socket, 428, "{\"status\": \"no model loaded\"}");
    return hooks.model_description(socket, hooks.user);
}

} // namespace

int handle_request(int socket, const char* method, char* target, http_header* headers, size_t header_count,
                   char* body, size_t body_len, nn_server* server, const HandlerHooks& hooks) noexcept
{
    nn_server_common* common = server ? nn_server_common_of(server) : nullptr;
    // The buffer is grown before the method is looked at, so even OPTIONS or an unknown method
    // gets -1 and no reply when memory runs out.
    if (!common || !reply_reserve(common->json, PLUGIN_MIN_REPLY_BUFFER)) {
        errno = ENOMEM;
        return -1;
    }
    // Methods compare case-sensitively, so "get" ends in the 404 at the bottom.
    if (strcmp(method, "GET") == 0)
        return get(socket, target, headers, header_count, common->loaded != 0, hooks);
    if (strcmp(method, "PUT") == 0)
        return hooks.put(socket, hooks.user, headers, header_count, body, body_len);
    if (strcmp(method, "POST") == 0)
        return hooks.post(socket, hooks.user, target, headers, header_count, body, body_len);
    if (strcmp(method, "OPTIONS") == 0)
        return http_respond(socket, 204, "", 0, NULL, 0, (const char*)NULL);
    return plugin_reply_text(socket, 404, "Not Found");
}

} // namespace plugin
