/*
 * Holds the state that every engine plug-in shares: a loaded flag, the input and output tensor
 * names, a growing JSON text buffer and a label list. nn_server_common_init must run before any
 * name setter or getter. nn_server_common_release frees the names, the JSON text and the labels,
 * and sets their pointers to NULL and the label count to 0, so a second release frees nothing
 * more. Each entry point that takes an nn_server returns NULL or 0 when given NULL.
 */
#include "plugin.h"

#include <stdlib.h>
#include <string.h>

uint8_t nn_server_model_validated(nn_server* server)
{
    return server ? nn_server_common_of(server)->loaded : 0;
}

int nn_server_common_init(nn_server_common* common)
{
    // The zeroing comes first so that releasing after a failed strdup frees only NULL pointers and
    // finds no labels.
    memset(common, 0, sizeof *common);
    common->input_name = strdup("input");
    common->output_name = strdup("output");
    // If either copy failed, release frees the one that succeeded, and the caller gets
    // NN_ERROR_OUT_OF_MEMORY.
    if (!common->input_name || !common->output_name) {
        nn_server_common_release(common);
        return NN_ERROR_OUT_OF_MEMORY;
    }
    return 0;
}

void nn_server_common_release(nn_server_common* common)
{
    if (!common)
        return;
    free(common->input_name);
    free(common->output_name);
    free(common->json.text);
    common->input_name = common->output_name = NULL;
    common->json.text = NULL;
    common->json.capacity = 0;
    // The common block is passed as the nn_server, so labels_clear finds the same block only where
    // nn_server_common_of maps that pointer back to it.
    labels_clear((nn_server*)common);
}

// The old name is freed only after the new copy exists, so a NULL name or a failed strdup leaves
// the slot unchanged and returns NULL.
static const char* set_name(char** slot, const char* name)
{
    if (!name)
        return NULL;
    char* copy = strdup(name);
    if (!copy)
        return NULL;
    free(*slot);
    *slot = copy;
    return copy;
}

const char* nn_server_set_input_name(nn_server* server, const char* name)
{
    return server ? set_name(&nn_server_common_of(server)->input_name, name) : NULL;
}

const char* nn_server_set_output_name(nn_server* server, const char* name)
{
    return server ? set_name(&nn_server_common_of(server)->output_name, name) : NULL;
}

const char* nn_server_input_name(nn_server* server)
{
    return server ? nn_server_common_of(server)->input_name : NULL;
}

const char* nn_server_output_name(nn_server* server)
{
    return server ? nn_server_common_of(server)->output_name : NULL;
}

// Returns the count held before clearing. Zero or a negative count is returned untouched. At most
// NN_SERVER_MAX_LABELS entries are freed, even if label_count is larger.
int labels_clear(nn_server* server)
{
    if (!server)
        return 0;
    nn_server_common* common = nn_server_common_of(server);
    int count = common->label_count;
    if (count <= 0)
        return count;
    int held = count < NN_SERVER_MAX_LABELS ? count : NN_SERVER_MAX_LABELS;
    for (int i = 0; i < held; ++i) {
        free(common->labels[i]);
        common->labels[i] = NULL;
    }
    common->label_count = 0;
    return count;
}
