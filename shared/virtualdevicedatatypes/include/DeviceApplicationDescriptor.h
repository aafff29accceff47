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
    // Set only for an application that a manifest defines: only such an application is ever
    // launched. One that registered by itself has its own name as its launch word, which must
    // never be run. Copied with every other field when a registry merges descriptors.
    bool FromManifest = false;

    bool operator==(const DeviceApplicationDescriptor& other) const {
        return ApplicationName == other.ApplicationName && LaunchCommand == other.LaunchCommand &&
               LaunchWords == other.LaunchWords && AutoLaunch == other.AutoLaunch &&
               UserVisible == other.UserVisible && SingleInstance == other.SingleInstance &&
               Label == other.Label && FromManifest == other.FromManifest;
    }
    bool operator!=(const DeviceApplicationDescriptor& other) const { return !(*this == other); }
};
