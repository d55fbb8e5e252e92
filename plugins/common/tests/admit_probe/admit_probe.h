/* The probe plug-in's compute values (what its load does inside the model
 * checker) and its one extra entry point. */
#ifndef BRINDLECAST_ADMIT_PROBE_H
#define BRINDLECAST_ADMIT_PROBE_H

#include <stddef.h>
#include <stdint.h>

enum {
    ADMIT_PROBE_LOADS = 0,
    ADMIT_PROBE_CRASH = 101,       /* SIGSEGV */
    ADMIT_PROBE_HANG = 102,        /* never returns */
    ADMIT_PROBE_MEMORY = 103,      /* allocates and touches without end */
    ADMIT_PROBE_DESCRIPTORS = 104, /* fails when a descriptor above 4 is open */
    ADMIT_PROBE_STATUS = 105,      /* fails with ADMIT_PROBE_STATUS_VALUE */
};
#define ADMIT_PROBE_LEAK_STATUS 19
#define ADMIT_PROBE_STATUS_VALUE 17

typedef struct nn_server nn_server;

/* The model an upload load (map 0) admits. */
extern "C" __attribute__((visibility("default"))) void admit_probe_upload(nn_server* server, const uint8_t* bytes,
                                                                            size_t size);

#endif
