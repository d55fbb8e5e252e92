/* The one table of status texts: nn_strerror of the runtime and the serving
 * program's messages both read it. */
#ifndef KESTRUNE_CORE_STATUS_TEXT_H
#define KESTRUNE_CORE_STATUS_TEXT_H

namespace kestrune {

/* The text of status code `status` (an nn_error), or NULL for a number that
 * is no status code. */
const char* status_text(int status) noexcept;

} // namespace kestrune

#endif
