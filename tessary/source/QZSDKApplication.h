// An application built against the device SDK that registered itself by process id.
#pragma once

#include <cstdint>
#include <string>

#include "BaseApplication.h"
#include "descriptors.pb.h"

class QZSDKApplication : public BaseApplication {
public:
    QZSDKApplication(const std::string& name, int32_t pid);

    // "<name> pid <pid>".
    std::string ToString() override;
    qz::descriptors::data::QZSDKApplicationDescription GetDescription() const;

    const std::string& GetName() const { return name; }
    // The registry key: the pid, once registered; 0 before.
    uint32_t GetId() const { return id; }
    void SetId(uint32_t value) { id = value; }
    // Set once a sparse device of the application was seen.
    bool HadDevice() const { return hadDevice; }
    void SetHadDevice(bool value) { hadDevice = value; }

private:
    std::string name;
    uint32_t id = 0;
    bool hadDevice = false;
};
