// Pieces the benchmarks that drive the real server share: time, waiting, scratch directories,
// finding and stopping the server program, requests, and producer devices registered with it.
#pragma once

#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "AMessagePipeRequestReply.h"
#include "MessageAddress.h"
#include "MessageUtils.h"
#include "Process.h"
#include "ProcessResult.h"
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
