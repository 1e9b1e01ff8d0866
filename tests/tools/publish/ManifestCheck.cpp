// Host build of the wizard's own manifest selection: prints what the wizard would take.
#include "installer/UpdateManifest.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: manifest_check MANIFEST\n");
        return 2;
    }
    const auto entry = SelectInstallerEntry(argv[1]);
    if (!entry) {
        std::puts("none");
        return 3;
    }
    std::printf("%s\n%s\n", entry->path.c_str(), entry->checksum.c_str());
    return 0;
}
