// Pieces the benchmarks that drive the real server share: time, waiting, scratch directories,
// finding and stopping the server program, requests, and producer devices registered with it.
#pragma once

#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "AMessageContext.h"
#include "AMessagePipeProvider.h"
#include "AMessagePipeRequestReply.h"
#include "EphemeralPort.h"
#include "MessageAddress.h"
#include "MessageUtils.h"
#include "Process.h"
#include "ProcessFactory.h"
#include "ProcessResult.h"
#include "ZMQMessageManager.h"
#include "tsyrequests.pb.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Polls the condition until it holds or the time-out passes; its last value.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Events per second, and events sent but never seen.
struct Throughput {
    double eventsPerSecond = 0;
    uint64_t lost = 0;
};

// The round with the median rate, with the events lost over all rounds.
inline Throughput Median(std::vector<Throughput> rounds) {
    std::sort(rounds.begin(), rounds.end(),
              [](const Throughput& a, const Throughput& b) { return a.eventsPerSecond < b.eventsPerSecond; });
    Throughput median = rounds[rounds.size() / 2];
    median.lost = 0;
    for (const Throughput& round : rounds) {
        median.lost += round.lost;
    }
    return median;
}

// The measuring time of one figure: BENCH_SECONDS, else 1 s.
inline double MeasureSeconds() {
    const char* text = std::getenv("BENCH_SECONDS");
    double seconds = text != nullptr ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 1.0;
}

// A fresh directory under $TMPDIR (or /tmp) named after the benchmark.
inline std::string MakeTempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    return pattern;
}

inline void RemoveTree(const std::string& directory) {
    nftw(directory.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

inline std::string SelfPath() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return "";
    }
    return std::string(buffer, static_cast<size_t>(length));
}

// The server program: the first argument, else $TESSARY_BUILD_DIR/tessary/tessary, else
// ../tessary/tessary beside this program.
inline std::string ServerPath(int argc, char** argv) {
    if (argc > 1) {
        return argv[1];
    }
    const char* build = std::getenv("TESSARY_BUILD_DIR");
    if (build != nullptr && *build != '\0') {
        return std::string(build) + "/tessary/tessary";
    }
    std::string self = SelfPath();
    return self.substr(0, self.rfind('/')) + "/../tessary/tessary";
}

// Sets a benchmark run up: ignores SIGPIPE, makes its scratch directory, keeps its own messaging
// off the user's server registry, and finds the server program (false, said, when there is none).
inline bool PrepareRun(int argc, char** argv, const std::string& name, std::string& directory,
                       std::string& serverPath) {
    signal(SIGPIPE, SIG_IGN);
    serverPath = ServerPath(argc, argv);
    if (access(serverPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no server program at %s\n", serverPath.c_str());
        return false;
    }
    directory = MakeTempDir(name);
    setenv("QZ_TSY_REGISTRY", (name + "-" + std::to_string(getpid())).c_str(), 1);
    std::fprintf(stderr, "server: %s\n", serverPath.c_str());
    return true;
}

inline void StopProcess(Process& process) {
    if (process.IsRunning()) {
        kill(static_cast<pid_t>(process.GetPid()), SIGTERM);
        if (process.Wait(5000).kind == ProcessResult::RUNNING) {
            process.Kill();
        }
    }
}

template <typename Request, typename Reply>
bool Ask(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply) {
    if (!MessageUtils::SendReceive(pipe, request, reply, 5000)) {
        std::fprintf(stderr, "request %s failed\n", request.GetTypeName().c_str());
        return false;
    }
    return true;
}

inline std::string ConnectEndpoint(const std::string& addressText) {
    return "tcp://" + MessageAddress::FromString(addressText).address;
}

// Copies a manifest the repository ships into a data directory.
inline void CopyRepositoryManifest(const std::string& dataDirectory, const std::string& manifest) {
    std::ifstream in(std::string(TESSARY_SOURCE_DIR) + "/data/" + manifest);
    std::ofstream(dataDirectory + "/" + manifest) << in.rdbuf();
}

// Copies the four manifests the repository ships, which the server runs on by default.
inline void CopyRepositoryManifests(const std::string& dataDirectory) {
    for (const char* manifest : {"ChannelManifest.json", "ChannelMixerManifest.json", "DeviceApplicationManifest.json",
                                 "DevicePropertyManifest.json"}) {
        CopyRepositoryManifest(dataDirectory, manifest);
    }
}

// Starts the server program with a home and a data directory below `directory` (the data
// directory filled by `writeManifests`), on a free port and with a name and registry of its own;
// BENCH_SERVER_ENV adds NAME=value words to its environment, for experiments. `arguments` are its
// command-line words (by default pruning off). The request pipe to it once it answers; null, with
// its output printed, when it does not.
inline AMessagePipeRequestReply* StartServerProgram(const std::string& directory, const std::string& serverPath,
                                                    const std::string& uniquePrefix,
                                                    const std::function<void(const std::string&)>& writeManifests,
                                                    std::unique_ptr<Process>& process,
                                                    const std::vector<std::string>& arguments = {"--prune-threshold",
                                                                                                 "0"}) {
    uint32_t port = 0;
    if (!GetEphemeralPort(port)) {
        std::fprintf(stderr, "no free port\n");
        return nullptr;
    }
    const std::string addressText = "SOCKET:localhost:" + std::to_string(port);
    const std::string unique = uniquePrefix + "-" + std::to_string(getpid());
    mkdir((directory + "/home").c_str(), 0700);
    mkdir((directory + "/data").c_str(), 0700);
    writeManifests(directory + "/data");
    std::vector<std::string> environment = {
        "HOME=" + directory + "/home", "QZ_TSY_ADDRESS=" + addressText,         "QZ_TSY_NAME=" + unique,
        "QZ_TSY_REGISTRY=" + unique,   "QZ_TSY_DATA=" + directory + "/data/",
    };
    if (const char* extra = std::getenv("BENCH_SERVER_ENV")) {
        std::istringstream words(extra);
        for (std::string word; words >> word;) {
            environment.push_back(word);
        }
    }
    std::vector<std::string> words = {serverPath};
    words.insert(words.end(), arguments.begin(), arguments.end());
    process = std::make_unique<Process>(ProcessFactory(words).AddEnvironment(environment).CaptureOutput().Spawn());

    MessageAddress serverAddress = MessageAddress::FromString(addressText);
    AMessageContext* messaging = ZMQMessageManager::GetInstance().GetOrCreateContext(serverAddress);
    AMessagePipeRequestReply* pipe = messaging->GetPipeProvider()->GetRequestReplyClient(serverAddress, "bench");
    bool up = WaitUntil(
        [&] {
            qz::tsy::Ping ping;
            qz::tsy::Ping::Reply pong;
            return process->IsRunning() && pipe != nullptr && MessageUtils::SendReceive(pipe, ping, pong, 500);
        },
        std::chrono::seconds(15));
    if (!up) {
        std::fprintf(stderr, "the server did not answer\n");
        StopProcess(*process);
        ProcessResult result = process->Wait(0);
        std::fprintf(stderr, "%s\n%s\n", result.standardOutput.c_str(), result.standardError.c_str());
        return nullptr;
    }
    return pipe;
}

// A sparse device registered with the server that produces one channel.
struct RegisteredProducer {
    int32_t channelId = 0;
    // Where the device's publisher binds for the server to receive its data.
    std::string listenerAddress;
};

// Registers a device producing `channelName` of `channelType`. `endpoints` receives the device's
// own request endpoint, which the server connects to: nothing is asked of it here, but an
// endpoint nobody listens on would have the server's transport retry the connection ten times a
// second, which an idle server should not be charged for.
inline bool RegisterProducer(AMessagePipeRequestReply* pipe, zmq::context_t& context,
                             std::vector<zmq::socket_t>& endpoints, const std::string& deviceName,
                             const std::string& channelName, const std::string& channelType, bool autoMap,
                             RegisteredProducer& registeredProducer) {
    qz::tsy::RegisterSparseDevice registration;
    registration.mutable_description()->set_name(deviceName);
    registration.mutable_description()->set_label(deviceName);
    registration.mutable_description()->set_type("Generic");
    registration.mutable_description()->set_device_application_id(0);
    registration.mutable_description()->set_sdk_application_id(0);
    endpoints.emplace_back(context, zmq::socket_type::rep);
    endpoints.back().set(zmq::sockopt::linger, 0);
    endpoints.back().bind("tcp://127.0.0.1:*");
    const std::string endpoint = endpoints.back().get(zmq::sockopt::last_endpoint);
    registration.set_address("SOCKET:localhost:" + endpoint.substr(endpoint.rfind(':') + 1));
    qz::tsy::RegisterSparseDevice::Reply registered;
    if (!Ask(pipe, registration, registered)) {
        return false;
    }
    qz::tsy::RegisterSparseDeviceChannels channels;
    channels.set_device_id(registered.device_id());
    channels.set_auto_map(autoMap);
    auto* channel = channels.add_channels();
    channel->set_name(channelName);
    channel->set_type(channelType);
    channel->set_default_producer("");
    channel->set_resizable(false);
    channel->set_user_visible(true);
    channel->set_role(qz::ch::CHANNEL_ROLE_PRODUCER);
    qz::tsy::RegisterSparseDeviceChannels::Reply channelIds;
    qz::tsy::CreateServerDataEventListenerAddress listener;
    listener.set_device_id(registered.device_id());
    qz::tsy::CreateServerDataEventListenerAddress::Reply listenerAddress;
    if (!Ask(pipe, channels, channelIds) || channelIds.channel_ids_size() != 1 ||
        !Ask(pipe, listener, listenerAddress)) {
        return false;
    }
    registeredProducer.channelId = channelIds.channel_ids(0);
    registeredProducer.listenerAddress = listenerAddress.address();
    return true;
}

}  // namespace bench
