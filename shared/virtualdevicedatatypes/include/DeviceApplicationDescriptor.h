// A device application the server can launch, from the manifests.
#pragma once

#include <string>
#include <vector>

struct DeviceApplicationDescriptor {
    std::string ApplicationName;
    // Carried into the application's description; launching uses LaunchWords.
    std::string LaunchCommand;
    // The program first, then its arguments.
    std::vector<std::string> LaunchWords;
    bool AutoLaunch = false;
    bool UserVisible = true;
    bool SingleInstance = false;
    std::string Label;

    bool operator==(const DeviceApplicationDescriptor& other) const {
        return ApplicationName == other.ApplicationName && LaunchCommand == other.LaunchCommand &&
               LaunchWords == other.LaunchWords && AutoLaunch == other.AutoLaunch &&
               UserVisible == other.UserVisible && SingleInstance == other.SingleInstance &&
               Label == other.Label;
    }
    bool operator!=(const DeviceApplicationDescriptor& other) const { return !(*this == other); }
};
