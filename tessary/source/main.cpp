// The server program.
#include <cstdio>

#include "CLIProcessor.h"
#include "Directories.h"
#include "Log.h"
#include "TessaryApplication.h"

int main(int argc, char* argv[]) {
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
