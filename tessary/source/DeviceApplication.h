// A simulated device application: launched by this server from a manifest, or started elsewhere
// and registered by itself. It runs on the workstation unless its descriptor names the serial of
// a remote device (the descriptor's Label).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BaseApplication.h"
#include "DeviceApplicationDescriptor.h"
#include "descriptors.pb.h"

class DeviceApplication : public BaseApplication {
public:
    // An application that started by itself: a local one's process is watched by its id; a
    // remote one's pid names a process on the device, so nothing here is attached to it.
    DeviceApplication(const DeviceApplicationDescriptor& descriptor, int32_t pid);
    // An application in a process this server launched, held by the launch's own handle.
    DeviceApplication(const DeviceApplicationDescriptor& descriptor, int32_t pid,
                      std::shared_ptr<Process> launchedProcess);

    // "<program> pid <pid>", then " (<launch command>)" when that text differs from the program,
    // then " on <serial>" for an application on a remote device.
    std::string ToString() override;

    // A remote application counts as running while it is registered: only the purge of remote
    // applications, which asks the device, decides that it is gone.
    bool IsRunning() override;

    // The wire description, filled at the first call and unchanged afterwards.
    qz::descriptors::data::DeviceApplicationDescription GetDescription();

    const DeviceApplicationDescriptor& GetDescriptor() const { return descriptor; }
    // The serial of the remote device it runs on; empty on the workstation.
    const std::string& GetDeviceSerial() const { return descriptor.Label; }
    bool IsRemote() const { return !descriptor.Label.empty(); }

    uint32_t GetId() const { return id; }
    void SetId(uint32_t value) { id = value; }
    bool IsLaunchedByServer() const { return launchedByServer; }
    void SetLaunchedByServer(bool value) { launchedByServer = value; }
    // Set when the application reported itself initialized.
    bool IsInitialized() const { return initialized; }
    void SetInitialized(bool value) { initialized = value; }

private:
    DeviceApplicationDescriptor descriptor;
    uint32_t id = 0;
    bool launchedByServer = false;
    bool initialized = false;
    qz::descriptors::data::DeviceApplicationDescription description;
};
