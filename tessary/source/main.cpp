// The server program.
#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "CLIProcessor.h"
#include "Directories.h"
#include "Log.h"
#include "TessaryApplication.h"

int main(int argc, char* argv[]) {
    // A console whose reader went away (the end of a pipe that closed) must not kill the server:
    // the write fails instead, and that console handler falls silent, as on a full disk. Launched
    // programs get the default back.
    std::signal(SIGPIPE, SIG_IGN);
    // Channel data events of tens or hundreds of KiB are decoded, kept and released at a high
    // rate. With the allocator's defaults the freed top of the heap goes back to the system after
    // nearly every one and is faulted in again for the next; keep up to 64 MiB of freed memory
    // for reuse instead, and blocks below 32 MiB on the heap.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Those thresholds hold in every arena, and by default the allocator gives each new thread an
    // arena of its own, up to eight per core. A mirror of a shared-memory block has threads of its
    // own (its control and read threads, its ZeroMQ context's I/O thread) that come and go with it
    // and make and free its chunks on the heap: arenas outlive their threads and keep the most they
    // ever held, so as mirrors end and new threads take arenas over, the server's memory creeps
    // towards the arena count times the largest chunks in flight. Two arenas bound it to about what
    // the busiest moment needs, reached early, and keep the freed memory the thresholds are for.
    // Giving memory back whenever a mirror ends (malloc_trim) was not chosen: it takes every
    // arena's lock while it walks it, the main loop's among them, and the next mirror faults the
    // same pages in again.
    mallopt(M_ARENA_MAX, 2);
    // Line buffering is set before anything is written: changing it later is not allowed.
    static char outBuffer[1024];
    static char errorBuffer[1024];
    std::setvbuf(stdout, outBuffer, _IOLBF, sizeof(outBuffer));
    std::setvbuf(stderr, errorBuffer, _IOLBF, sizeof(errorBuffer));
    if (GetLogger().GetVerbosity() >= 3) {
        Log(true, "", __FILE__, __LINE__, "main", 3, "Tessary");
    }

    CLIParameters params;
    const std::string data = GetDataDirectory();
    params.manifests = {data + "ChannelManifest.json", data + "ChannelMixerManifest.json",
                        data + "DeviceApplicationManifest.json", data + "DevicePropertyManifest.json"};
    if (!CLIProcessor::ProcessParams(params, argc, argv)) {
        return 1;
    }
    TessaryApplication application(params);
    return application.Run();
}
