// Writes the demonstration models and pictures (demo_models.h) into a folder,
// which must exist:
//     kestrune_demo_models <folder>
#include <cstdio>

#include "demo_models.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    return kfm_demo::write_demo_files(argv[1]) ? 0 : 1;
}
