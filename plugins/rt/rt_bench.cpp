/* Stand-alone benchmark of a loaded model: average run time, per-layer
 * table and CSV export. */
#include "rt_server.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "resource.h"

/* Appends "%d " for each value into a 32-byte column, never past 31
 * characters. */
static void column_append(char column[32], const int32_t* values, size_t count)
{
    // Starts after whatever text the column already holds, so the column must be NUL-terminated
    // before the first call; every caller here starts from an empty string.
    size_t used = strlen(column);
    // A null values pointer or a zero count appends nothing and leaves the column as it was.
    for (size_t i = 0; values && i < count; ++i) {
        // snprintf returns the length the value would need, not the length it wrote, which is why
        // the next check compares n against the space left.
        int n = snprintf(column + used, 32 - used, "%d ", values[i]);
        // A value that does not fit completely is cut off at the old end. For example, with 28
        // characters used and "1024 " needing 5, only 4 bytes remain, so n=5 >= 4 and the column
        // goes back to 28 characters.
        if (n < 0 || (size_t)n >= 32 - used) {
            column[used] = '\0';
            return;
        }
        used += (size_t)n;
    }
}

// A null tensor leaves the column empty, so its cell prints as blanks.
static void tensor_column(char column[32], nn_tensor* tensor)
{
    if (tensor)
        column_append(column, nn_tensor_shape(tensor), (size_t)nn_tensor_dims(tensor));
}

static void print_rule(int width)
{
    // The widths 101 and 90 passed by print_table match its two header layouts, with and without
    // the IO Time column.
    for (int i = 0; i < width; ++i)
        putchar('~');
    putchar('\n');
}

/* True when layer i is timed: a one-layer benchmark (layer >= 0) times that
 * layer alone, and the other layers' tensors still hold the times of an
 * earlier run, which the table, the CSV file and the layer sum leave out. */
static bool reported(int layer, size_t i)
{
    // A negative layer means the whole model ran, so every layer counts.
    return layer < 0 || (size_t)layer == i;
}

// Prints each layer's accumulated layer_timing divided by the iteration count. Layers without a
// tensor are skipped, and so are layers whose total is zero unless all_layers is set.
static void print_table(nn_server* server, int iterations, bool io_time, bool all_layers)
{
    const void* model = server->model;
    nn_context* ctx = server->context;
    size_t layers = nn_model_layer_count(model);
    if (io_time) {
        printf("%-4s| %-10s| %-9s| %-8s| %-14s| %-14s| %-14s| %-8s| %s\n", "Idx", "Time (us)", "IO Time",
               "Op Type", "Output", "Input", "Filter", "Stride", "Name");
        print_rule(101);
    } else {
        printf("%-4s| %-10s| %-8s| %-14s| %-14s| %-14s| %-8s| %s\n", "Idx", "Time (us)", "Op Type", "Output",
               "Input", "Filter", "Stride", "Name");
        print_rule(90);
    }
    // Walks the model's layer count, not layer_timing_count; a layer past the timing array shows a
    // total of 0.
    for (size_t i = 0; i < layers; ++i) {
        nn_tensor* tensor = nn_context_tensor_index(ctx, i);
        int64_t total = i < server->layer_timing_count ? server->layer_timing[i] : 0;
        if (!tensor || (total == 0 && !all_layers))
            continue;
        const char* type = nn_model_layer_type(model, i);
        const char* name = nn_model_layer_name(model, i);
        char output[32] = "", input[32] = "", filter[32] = "", stride[32] = "";
        tensor_column(output, tensor);
        const uint32_t* inputs = NULL;
        size_t n_inputs = nn_model_layer_inputs(model, i, &inputs);
        // concat layers leave Input and Filter empty. Other layers show their first input's shape
        // as Input and, when there is one, their second input's shape as Filter.
        if (type && strcmp(type, "concat") != 0 && n_inputs > 0 && inputs) {
            tensor_column(input, nn_context_tensor_index(ctx, inputs[0]));
            if (n_inputs > 1)
                tensor_column(filter, nn_context_tensor_index(ctx, inputs[1]));
        }
        // A pool2d layer without a second input shows its ksize parameter in the Filter column
        // instead.
        if (filter[0] == '\0' && type && strcmp(type, "pool2d") == 0) {
            const void* ksize = nn_model_layer_parameter(model, i, "ksize");
            size_t count = 0;
            const int32_t* values = ksize ? nn_model_parameter_shape(ksize, &count) : NULL;
            column_append(filter, values, count);
        }
        const void* strides = nn_model_layer_parameter(model, i, "strides");
        if (strides) {
            size_t count = 0;
            const int32_t* values = nn_model_parameter_shape(strides, &count);
            column_append(stride, values, count);
        }
        // The header labels this column microseconds, so the nanosecond total is divided by 1000
        // and by iterations with integer truncation. For example, 2,500,999 over 2 iterations
        // gives 2500 / 2 = 1250.
        long long time_us = (long long)(total / 1000 / iterations);
        if (io_time)
            printf("%4lu| %10lld| %9lld| %-8s| %-14s| %-14s| %-14s| %-8s| %s\n", (unsigned long)i, time_us,
                   (long long)(nn_tensor_io_time(tensor) / 1000), type ? type : "", output, input, filter, stride,
                   name ? name : "");
        else
            printf("%4lu| %10lld| %-8s| %-14s| %-14s| %-14s| %-8s| %s\n", (unsigned long)i, time_us,
                   type ? type : "", output, input, filter, stride, name ? name : "");
    }
    printf("\n");
}

static int export_csv(nn_server* server, const char* path, int iterations, int layer, bool verbose)
{
    // The "w" mode truncates an existing file. The UniqueFile owner closes the file on every
    // return path.
    platform::UniqueFile owner(fopen(path, "w"));
    FILE* file = owner.get();
    if (!file) {
        fprintf(stderr, "failed to create %s: %s\n", path, strerror(errno));
        return NN_ERROR_INTERNAL;
    }
    const void* model = server->model;
    size_t layers = nn_model_layer_count(model);
    fprintf(file, "index, name, type, time, io_time\n");
    for (size_t i = 0; i < layers; ++i) {
        // Layers outside a one-layer benchmark get no tensor, so their row shows 0 for both time
        // and io_time.
        nn_tensor* tensor = reported(layer, i) ? nn_context_tensor_index(server->context, i) : NULL;
        long long time;
        // With verbose, the time is the accumulated layer_timing divided by iterations and left in
        // nanoseconds, unlike the table's microseconds. Without verbose, it is the tensor's time
        // from the last run.
        if (verbose)
            time = (long long)((i < server->layer_timing_count ? server->layer_timing[i] : 0) / iterations);
        else
            time = tensor ? (long long)nn_tensor_time(tensor) : 0;
        long long io = tensor ? (long long)nn_tensor_io_time(tensor) : 0;
        const char* name = nn_model_layer_name(model, i);
        const char* type = nn_model_layer_type(model, i);
        fprintf(file, "%zd, %s, %s, %lld, %lld\n", (ssize_t)i, name ? name : "", type ? type : "", time, io);
    }
    return 0;
}

static int run_once(nn_server* server, int layer)
{
    // A negative layer runs the whole context; otherwise only that one layer is stepped. On
    // failure the status text is printed and the status is returned unchanged.
    int status = layer < 0 ? nn_context_run(server->context) : nn_context_step(server->context, (size_t)layer);
    if (status != 0)
        fprintf(stderr, "failed to run context: %s\n", rt_status_text(status));
    return status;
}

int nn_server_model_benchmark(nn_server* server, int iterations, int pause_ms, int layer, uint8_t verbose,
                              uint8_t io_time, uint8_t all_layers, const char* output_name,
                              const char* export_path)
{
    if (!server || !server->model)
        return NN_ERROR_MISSING_MODEL;
    // Rejecting counts below 1 also keeps every later division by iterations from dividing by
    // zero.
    if (iterations < 1) {
        fprintf(stderr, "[ERROR] invalid benchmark iteration count: %d\n", iterations);
        return NN_ERROR_INVALID_PARAMETER;
    }
    nn_context* ctx = server->context;
    size_t layers = nn_model_layer_count(server->model);
    // An output tensor found by name comes first, then the last layer's tensor. With no name match
    // and no layers, output stays null and no sync is done.
    nn_tensor* output = output_name ? nn_context_tensor(ctx, output_name) : NULL;
    if (!output && layers)
        output = nn_context_tensor_index(ctx, layers - 1);

    // One warm-up run happens before the clock starts, so it is excluded from the average. If that
    // run fails, the benchmark stops before timing anything.
    int status = run_once(server, layer);
    if (status != 0)
        return status;
    int64_t start = clock_now_ns();
    for (int it = 0; it < iterations; ++it) {
        status = run_once(server, layer);
        if (status != 0)
            return status;
        // The sync happens inside the timed window, so each measured iteration includes it. A
        // failing sync ends the benchmark with that status.
        if (output) {
            status = nn_tensor_sync(output);
            if (status != 0) {
                fprintf(stderr, "failed to sync output tensor: %s\n", rt_status_text(status));
                return status;
            }
        }
        // Adds each reported layer's time onto layer_timing. The sums are never cleared here, so
        // they build on whatever the array held on entry.
        if (verbose) {
            for (size_t i = 0; i < server->layer_timing_count; ++i) {
                nn_tensor* t = reported(layer, i) ? nn_context_tensor_index(ctx, i) : NULL;
                if (t)
                    server->layer_timing[i] += nn_tensor_time(t);
            }
        }
        if (pause_ms != 0)
            sleep_us((int64_t)pause_ms * 1000);
    }
    int64_t end = clock_now_ns();

    if (verbose)
        print_table(server, iterations, io_time, all_layers);
    if (export_path) {
        status = export_csv(server, export_path, iterations, layer, verbose);
        if (status != 0)
            return status;
    }
    // Removes the requested pauses from the measured span. For example, 10 iterations with a 5 ms
    // pause take 50,000,000 ns off; a 120,000,000 ns span then gives (120e6 - 50e6) / 1e6 / 10 = 7
    // ms.
    int64_t paused = (int64_t)iterations * (int64_t)pause_ms * 1000000;
    double average = (double)(end - start - paused) / 1e6 / iterations;
    double layer_sum = 0.0;
    // The layer sum stays 0.0 without verbose, because layer_timing was not filled during this
    // run.
    if (verbose)
        for (size_t i = 0; i < server->layer_timing_count; ++i)
            if (reported(layer, i))
                layer_sum += (double)server->layer_timing[i] / 1e6 / iterations;
    printf("Average model run time: %.04f ms (layer sum: %.04f ms)\n", average, layer_sum);
    return 0;
}
