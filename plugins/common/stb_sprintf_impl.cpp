/* The one compiled copy of stb_sprintf in the plug-ins (hidden like the rest
 * of the framework). */
#include "image/stb_quiet.h"
/* Byte-wise copies instead of misaligned word accesses (undefined in C). */
#define STB_SPRINTF_NOUNALIGNED
#define STB_SPRINTF_IMPLEMENTATION
KESTRUNE_STB_QUIET_BEGIN
#include <stb/stb_sprintf.h>
KESTRUNE_STB_QUIET_END
