/*
 * Maps each nn_error code to a fixed English text through a table indexed by the code itself. The
 * table is written as code and text pairs, and a compile-time check walks it to prove that every
 * entry sits at the index equal to its code and has a text. That check lets status_text index
 * straight into the table after one range test.
 */
#include "core/status_text.h"

#include <array>
#include <cstddef>

#include "kestrune/nn.h"

namespace kestrune {

namespace {

struct StatusText {
    nn_error code;
    const char* text;
};

/* Written as pairs so that the checks below catch a text out of place. */
constexpr std::array<StatusText, NN_ERROR_INVALID_QUANTIZATION + 1> status_texts{{
    {NN_SUCCESS, "success"},
    {NN_ERROR_INTERNAL, "internal error"},
    {NN_ERROR_INVALID_HANDLE, "invalid handle"},
    {NN_ERROR_OUT_OF_MEMORY, "out of memory"},
    {NN_ERROR_OUT_OF_RESOURCES, "out of resources"},
    {NN_ERROR_NOT_IMPLEMENTED, "not implemented"},
    {NN_ERROR_INVALID_PARAMETER, "invalid parameter"},
    {NN_ERROR_TYPE_MISMATCH, "type mismatch"},
    {NN_ERROR_SHAPE_MISMATCH, "shape mismatch"},
    {NN_ERROR_INVALID_SHAPE, "invalid shape"},
    {NN_ERROR_INVALID_ORDERING, "invalid ordering"},
    {NN_ERROR_INVALID_AXIS, "invalid axis"},
    {NN_ERROR_MISSING_RESOURCE, "missing resource"},
    {NN_ERROR_INVALID_ENGINE, "invalid engine"},
    {NN_ERROR_TENSOR_NO_DATA, "tensor no data"},
    {NN_ERROR_KERNEL_MISSING, "kernel missing"},
    {NN_ERROR_TENSOR_TYPE_UNSUPPORTED, "tensor type unsupported"},
    {NN_ERROR_TOO_MANY_INPUTS, "too many inputs"},
    {NN_ERROR_SYSTEM_ERROR, "system error"},
    {NN_ERROR_INVALID_LAYER, "invalid layer"},
    {NN_ERROR_INVALID_MODEL, "invalid model"},
    {NN_ERROR_MISSING_MODEL, "missing model"},
    {NN_ERROR_STRING_TOO_LARGE, "string too large"},
    {NN_ERROR_INVALID_QUANTIZATION, "invalid quantization parameters"},
}};

// True only when every entry's code equals its index and its text is non-null; a reordered,
// skipped or doubled code fails the build through the static_assert.
constexpr bool every_code_in_place()
{
    for (std::size_t i = 0; i < status_texts.size(); ++i)
        if (static_cast<std::size_t>(status_texts[i].code) != i || !status_texts[i].text)
            return false;
    return true;
}
static_assert(every_code_in_place(), "status texts are listed by code, each with its text");

} // namespace

const char* status_text(int status) noexcept
{
    // Converting to unsigned turns any negative status into a very large number, so the single
    // comparison below rejects negative and too-large values alike.
    const auto code = static_cast<unsigned>(status);
    if (code >= status_texts.size())
        return nullptr;
    return status_texts[code].text;
}

} // namespace kestrune
