// The application shell: owns the parsed command line and the server object, runs the start-up
// steps in their order, hands control to the main loop, and turns SIGINT, SIGABRT, SIGTERM,
// SIGHUP and SIGQUIT into an orderly stop.
#pragma once

#include <memory>

#include "CLIParameters.h"
#include "StopRequest.h"
#include "Tessary.h"

class TessaryApplication {
public:
    // Builds the server, opens the log file and installs the signal handler.
    explicit TessaryApplication(const CLIParameters& params);
    // Stops the server (when it is still running), then destroys it.
    ~TessaryApplication();
    TessaryApplication(const TessaryApplication&) = delete;
    TessaryApplication& operator=(const TessaryApplication&) = delete;

    // The whole life of the server; the exit code (0, or -1 when it could not start).
    int Run();
    // Loads the manifests and applies the prune settings.
    bool Initialize();
    // Starts the server on its address.
    bool InitComms();
    void Stop();

    Tessary& GetServer() { return server; }

private:
    CLIParameters params;
    Tessary server;
    std::unique_ptr<StopRequest> stopRequest;
};
