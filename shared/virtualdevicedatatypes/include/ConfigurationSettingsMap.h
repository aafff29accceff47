// Named settings handed to a component (above all a channel-mixer plug-in), sorted by name.
#pragma once

#include <map>
#include <string>

#include "configurationsettings.pb.h"

using ConfigurationSettingsMap = std::map<std::string, qz::cfg::ConfigurationSetting>;
