/* The average pools' table at the AVX-512 width (this file alone is built for
 * it); pool_x86.h. */
#include "kernels/pool_x86.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include "kernels/pool_wide.h"

namespace kestrune {

const pool_wide_table* pool_table_avx512(void)
{
    static constexpr pool_wide_table bodies = pool_table<Avx512>();
    return &bodies;
}

} // namespace kestrune

#endif
