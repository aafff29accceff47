#include "TessaryApplication.h"

#include <cstdlib>

#include "Log.h"
#include "LogParameters.h"
#include "ServerRegistry.h"
#include "SharedMemoryManager.h"
#include "TSYComms.h"
#include "TSYState.h"
#include "ZMQMessageManager.h"

TessaryApplication::TessaryApplication(const CLIParameters& params) : params(params) {
    // The log file is open before any server work, so start-up trouble is in it.
    SetUpFileLogging();
    stopRequest = std::make_unique<StopRequest>();
}

TessaryApplication::~TessaryApplication() {
    server.Stop();
}

int TessaryApplication::Run() {
    if (params.help) {
        return 0;
    }
    QZLOG_VERBOSE("Tessary Application Started");
    QZLOG_INFO("Tessary Version: %s, Protocol: %d", Tessary::GetVersion(), Tessary::kProtocolVersion);
    if (params.version) {
        return 0;
    }
    if (!Initialize()) {
        if (StopRequest::IsRequested()) {
            // Stopped while loading its manifests: it ends as a running server ends on a signal.
            QZLOG_INFO("Exiting");
            return 0;
        }
        QZLOG_ERROR("Failed to Initialize the Tessary");
        return -1;
    }
    if (!InitComms()) {
        QZLOG_ERROR("Failed to initialize the Tessary");
        return -1;
    }
    if (params.sharedMemoryLimitMiB >= 0) {
        server.GetComms()->GetSharedMemoryManager()->SetByteLimit(static_cast<uint64_t>(params.sharedMemoryLimitMiB)
                                                                  << 20);
    }
    TSYState* state = server.GetState();
    state->BindDefaultChannelMappings();
    if (!params.channelDevicePairs.empty()) {
        state->BindChannelMappings(params.channelDevicePairs);
        QZLOG_VERBOSE("CLI Channels Mapped");
    }
    if (params.nullMappings) {
        state->ClearChannelMappings();
    }
    QZLOG_VERBOSE("Tessary Initialized");
    server.Run();
    // Closes every socket. What the stopped server sent last (its stopping event, the notices to
    // the devices, the answer to a kill request) still leaves first, within the short linger the
    // comms hub gave those sockets; everything else is dropped at once.
    ZMQMessageManager::GetInstance().Shutdown();
    QZLOG_INFO("Tessary Shutting Down");
    return 0;
}

bool TessaryApplication::Initialize() {
    QZLOG_VERBOSE("Tessary Initializing");
    TSYState* state = server.GetState();
    if (!state->LoadManifests(params.manifests)) {
        return false;
    }
    state->SetPruneThreshold(params.pruneThreshold);
    state->SetPruneSpinup(params.pruneSpinup);
    return true;
}

bool TessaryApplication::InitComms() {
    std::string name = "default";
    MessageAddress address;
    const char* variable = std::getenv("QZ_TSY_ADDRESS");
    if (variable != nullptr && *variable != '\0') {
        MessageAddress parsed = MessageAddress::FromString(variable);
        if (!parsed.IsEmpty()) {
            address = parsed;
            name = "custom";
        } else {
            QZLOG_ERROR("'QZ_TSY_ADDRESS=%s' is not valid; ignoring", variable);
        }
    }
    if (address.IsEmpty()) {
        address = ServerRegistry::GetServerAddress();
    }
    if (address.IsEmpty()) {
        QZLOG_ERROR("No address to run the server at");
        return false;
    }
    AMessageContext* context = ZMQMessageManager::GetInstance().GetOrCreateContext(address);
    if (!server.Init(context, name)) {
        return false;
    }
    const ServerDescriptor& entry = server.GetComms()->GetServerDescriptor();
    QZLOG_INFO("Server '%s' running at %s", entry.name.c_str(), entry.address.ToString().c_str());
    return true;
}

void TessaryApplication::Stop() {
    server.Stop();
}
