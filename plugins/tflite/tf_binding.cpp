/* The interpreter interface over TensorFlow Lite 2.4's C++ API: the model
 * (verified flatbuffer), the builtin operators, the interpreter with its
 * thread count, the acceleration delegates and the buffered profiler.
 *
 * TensorFlow Lite allocates with operator new and its containers: this file
 * alone is built with exceptions, and nothing thrown leaves it. */
#include <stdio.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "tensorflow/lite/delegates/nnapi/nnapi_delegate.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "tensorflow/lite/profiling/buffered_profiler.h"
#include "tensorflow/lite/schema/schema_generated.h"
#include "tensorflow/lite/stderr_reporter.h"

#include "plugin.h"
#include "tf_interpreter.h"

namespace tflite {

using TfLiteDelegatePtrMap = std::map<std::string, Interpreter::TfLiteDelegatePtr>;

/* The delegates a load with acceleration applies, by name. */
NN_PLUGIN_EXPORT TfLiteDelegatePtrMap GetDelegates();

// Builds a fresh map on each call. It is empty when NnApiDelegate() returns null, so a load with
// acceleration then runs on the CPU alone.
TfLiteDelegatePtrMap GetDelegates()
{
    TfLiteDelegatePtrMap delegates;
    /* NnApiDelegate() is TensorFlow Lite's own singleton: never freed. */
    TfLiteDelegate* nnapi = NnApiDelegate();
    if (nnapi)
        delegates.emplace("NNAPI", Interpreter::TfLiteDelegatePtr(nnapi, [](TfLiteDelegate*) {}));
    else
        printf("NNAPI acceleration is unsupported on this platform.");
    return delegates;
}

} // namespace tflite

namespace tfplugin {
namespace {

// Borrows the array's storage without copying, so the list is valid only while the TfLiteIntArray
// lives. A null array gives an empty list, and a negative size is clamped to zero: size -1 gives
// count 0.
IntList int_list(const TfLiteIntArray* a) noexcept
{
    return a ? IntList{a->data, static_cast<size_t>(a->size > 0 ? a->size : 0)} : IntList{};
}

// Borrows the vector's buffer, which stays valid only until the vector is resized or destroyed.
IntList int_list(const std::vector<int>& v) noexcept
{
    return IntList{v.data(), v.size()};
}

// Every accessor dereferences interpreter_ and model_, so they may be used only after open() has
// returned 0. open_interpreter() hands out an object only in that case.
class TfLiteInterpreter final : public Interpreter {
public:
    // The object is always created with new in open_interpreter(), so it deletes itself here. The
    // caller must not touch it afterwards.
    void release() noexcept override { delete this; }

    size_t tensor_count() const noexcept override { return interpreter_->tensors_size(); }
    size_t node_count() const noexcept override { return interpreter_->nodes_size(); }
    IntList inputs() const noexcept override { return int_list(interpreter_->inputs()); }
    IntList outputs() const noexcept override { return int_list(interpreter_->outputs()); }

    // node_of() returns null for an index at or past nodes_size(), which gives an empty list
    // instead of a lookup.
    IntList node_inputs(size_t node) const noexcept override
    {
        const auto* n = node_of(node);
        return n ? int_list(n->first.inputs) : IntList{};
    }
    IntList node_outputs(size_t node) const noexcept override
    {
        const auto* n = node_of(node);
        return n ? int_list(n->first.outputs) : IntList{};
    }
    // Returns "" rather than null in every failing case: a node out of range, a registration code
    // outside the builtin enum, or a table entry with no name.
    const char* node_op_name(size_t node) const noexcept override
    {
        const auto* n = node_of(node);
        if (!n)
            return "";
        /* The generated name table covers MIN..MAX only. */
        const int32_t code = n->second.builtin_code;
        if (code < static_cast<int32_t>(tflite::BuiltinOperator_MIN) ||
            code > static_cast<int32_t>(tflite::BuiltinOperator_MAX))
            return "";
        const char* name = tflite::EnumNameBuiltinOperator(static_cast<tflite::BuiltinOperator>(code));
        return name ? name : "";
    }

    // These accessors go through tensor(), which casts the index to int and reads the
    // interpreter's tensor for it.
    const char* tensor_name(size_t t) const noexcept override { return tensor(t)->name; }
    int tensor_type(size_t t) const noexcept override { return static_cast<int>(tensor(t)->type); }
    IntList tensor_dims(size_t t) const noexcept override { return int_list(tensor(t)->dims); }
    // Uses the non-const tensor() so the caller can write input data in place. data.raw can be
    // null when the tensor has no buffer.
    void* tensor_data(size_t t) noexcept override { return interpreter_->tensor(static_cast<int>(t))->data.raw; }
    size_t tensor_bytes(size_t t) const noexcept override { return tensor(t)->bytes; }
    float tensor_scale(size_t t) const noexcept override { return tensor(t)->params.scale; }
    int32_t tensor_zero_point(size_t t) const noexcept override { return tensor(t)->params.zero_point; }

    // Points into the model's own allocation, so the pointer stays valid only as long as this
    // object and its model_.
    const void* model_data() const noexcept override
    {
        const tflite::Allocation* a = model_->allocation();
        return a ? a->base() : nullptr;
    }
    size_t model_bytes() const noexcept override
    {
        const tflite::Allocation* a = model_->allocation();
        return a ? a->bytes() : 0;
    }

    // Invoke() can allocate, and this file is built with exceptions. Any throw becomes false so
    // that nothing crosses the noexcept boundary.
    bool invoke() noexcept override
    {
        try {
            return interpreter_->Invoke() == kTfLiteOk;
        } catch (...) {
            return false;
        }
    }

    // SetProfiler is called before profiler_ is replaced. The old profiler is therefore destroyed
    // only after the interpreter points at the new one. If allocation fails, the null pointer
    // detaches profiling and the call returns false.
    bool new_profiler(size_t events) noexcept override
    {
        std::unique_ptr<tflite::profiling::BufferedProfiler> profiler(
            new (std::nothrow) tflite::profiling::BufferedProfiler(static_cast<uint32_t>(events)));
        interpreter_->SetProfiler(profiler.get());
        profiler_ = std::move(profiler);
        return profiler_ != nullptr;
    }
    void profiler_reset() noexcept override
    {
        if (profiler_)
            profiler_->Reset();
    }
    void profiler_start() noexcept override
    {
        if (profiler_)
            profiler_->StartProfiling();
    }
    void profiler_stop() noexcept override
    {
        if (profiler_)
            profiler_->StopProfiling();
    }
    // Copies at most capacity events into the caller's array and returns the count written. It
    // returns 0 when no profiler exists or when GetProfileEvents throws.
    size_t profiler_events(ProfileEvent* events, size_t capacity) const noexcept override
    {
        if (!profiler_)
            return 0;
        try {
            const std::vector<const tflite::profiling::ProfileEvent*> recorded = profiler_->GetProfileEvents();
            size_t n = 0;
            for (const tflite::profiling::ProfileEvent* e : recorded) {
                // This check runs before each write, so capacity 0 writes nothing, and the loop
                // stops once the array is full.
                if (n == capacity)
                    break;
                // Null entries are skipped without using an output slot.
                if (!e)
                    continue;
                ProfileEvent& out = events[n++];
                out.kind = e->event_type == tflite::profiling::ProfileEvent::EventType::OPERATOR_INVOKE_EVENT
                               ? ProfileEvent::Kind::operator_invoke
                               : ProfileEvent::Kind::other;
                // event_metadata is copied as the node index, and run_model's per-node times are
                // built on it.
                out.node = static_cast<int64_t>(e->event_metadata);
                out.begin_us = e->begin_timestamp_us;
                out.end_us = e->end_timestamp_us;
            }
            return n;
        } catch (...) {
            return 0;
        }
    }

    /* Steps 1 to 4 of a load; 0, 21, 20 or 3. */
    int open(const OpenRequest& request)
    {
        // The same default reporter serves the file path and the buffer path, so build errors go
        // to the library's standard error output.
        tflite::ErrorReporter* reporter = tflite::DefaultErrorReporter();
        /* A model file is as untrusted as an upload: both are verified. */
        if (request.path)
            model_ = tflite::FlatBufferModel::VerifyAndBuildFromFile(request.path, nullptr, reporter);
        else
            model_ = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(request.bytes),
                                                               request.size, reporter);
        // Either build fails by returning null, which covers an unreadable file, a failed
        // verification and an unusable buffer.
        if (!model_)
            return NN_ERROR_MISSING_MODEL;
        // Both the status and the pointer are checked, because a builder can return kTfLiteOk and
        // still leave the interpreter unset. request.threads is passed to the builder as its
        // thread count.
        if (tflite::InterpreterBuilder(*model_, resolver_)(&interpreter_, request.threads) != kTfLiteOk ||
            !interpreter_) {
            fprintf(stderr, "Failed to construct interpreter\n");
            return NN_ERROR_INVALID_MODEL;
        }
        // A delegate that fails to apply is only reported. The load goes on with the graph as it
        // stands.
        if (request.delegate) {
            /* Applied delegates must outlive the interpreter: kept here. */
            delegates_ = tflite::GetDelegates();
            for (auto& delegate : delegates_)
                if (interpreter_->ModifyGraphWithDelegate(delegate.second.get()) != kTfLiteOk)
                    printf("Failed to apply NPU delegate.");
        }
        // Tensors are allocated after the delegates are applied, because ModifyGraphWithDelegate
        // can rewrite the graph that allocation is based on.
        if (interpreter_->AllocateTensors() != kTfLiteOk) {
            fprintf(stderr, "Failed to allocate tensors!");
            return NN_ERROR_OUT_OF_MEMORY;
        }
        return 0;
    }

private:
    // The cast selects the const overload of Interpreter::tensor so that const accessors can use
    // it.
    const TfLiteTensor* tensor(size_t t) const noexcept
    {
        return static_cast<const tflite::Interpreter&>(*interpreter_).tensor(static_cast<int>(t));
    }
    // Bounds-checks the node index against nodes_size() before the int cast and the lookup.
    const std::pair<TfLiteNode, TfLiteRegistration>* node_of(size_t node) const noexcept
    {
        return node < interpreter_->nodes_size() ? interpreter_->node_and_registration(static_cast<int>(node))
                                                 : nullptr;
    }

    /* Destroyed in reverse: the interpreter before what it uses. */
    std::unique_ptr<tflite::FlatBufferModel> model_;
    // The operator resolver that the InterpreterBuilder in open() resolves builtin operators
    // through.
    tflite::ops::builtin::BuiltinOpResolver resolver_;
    tflite::TfLiteDelegatePtrMap delegates_;
    // Declared before interpreter_, so the profiler the interpreter points at is destroyed after
    // it.
    std::unique_ptr<tflite::profiling::BufferedProfiler> profiler_;
    std::unique_ptr<tflite::Interpreter> interpreter_;
};

} // namespace

// Returns true only when the library verifies the buffer and builds a model from it. Null, empty
// and oversized input return false before the verifier runs.
bool verify_model_bytes(const uint8_t* bytes, size_t size) noexcept
{
    /* The verifier asserts on buffers of FLATBUFFERS_MAX_BUFFER_SIZE or more. */
    if (!bytes || size == 0 || size >= static_cast<size_t>(FLATBUFFERS_MAX_BUFFER_SIZE))
        return false;
    /* The library's own verifier, run inside the library: the plug-in's
     * model check is built on another FlatBuffers release, and the inline
     * verifier code of two releases must not meet in one plug-in. */
    try {
        // The built model is a temporary. It is destroyed right after the null comparison, so only
        // the verdict is kept.
        return tflite::FlatBufferModel::VerifyAndBuildFromBuffer(reinterpret_cast<const char*>(bytes), size,
                                                                 nullptr, tflite::DefaultErrorReporter()) != nullptr;
    } catch (...) {
        return false;
    }
}

// On any failure *out is left untouched and the half-opened object is freed by the unique_ptr.
// bad_alloc maps to out-of-memory, and any other exception maps to an internal error.
int open_interpreter(const OpenRequest& request, UniqueInterpreter* out) noexcept
{
    try {
        std::unique_ptr<TfLiteInterpreter> interpreter(new TfLiteInterpreter);
        int status = interpreter->open(request);
        if (status != 0)
            return status;
        // Ownership moves to *out only after open() succeeds. reset() destroys whatever
        // interpreter *out held before.
        out->reset(interpreter.release());
        return 0;
    } catch (const std::bad_alloc&) {
        return NN_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return NN_ERROR_INTERNAL;
    }
}

} // namespace tfplugin
