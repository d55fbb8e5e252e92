/*
 * Gives status codes their text and the runtime's version string, and runs nn_init when the
 * library loads, through a constructor that exits with status 1 if it fails.
 */
#include <stdlib.h>

#include "core/status_text.h"
#include "kestrune/nn.h"

namespace {

constexpr char version_text[] = "2.4.25";

} // namespace

NN_API const char* nn_strerror(int status)
{
    return kestrune::status_text(status);
}

NN_API const char* nn_version(void) { return version_text; }

NN_API int nn_init(void) { return 0; }

__attribute__((constructor)) static void nn_init_constructor(void)
{
    if (nn_init() != 0)
        exit(1);
}
