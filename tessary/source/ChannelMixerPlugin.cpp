/*
 * Loads one channel-mixer plug-in library and makes mixers from it. The constructor checks the
 * descriptor's SharedObject name and searches only absolute directories. Init then resolves the
 * entry symbol, checks the returned interface table's size, functions and version, and passes the
 * server's logging arguments to it. Init keeps the table only after every check passes, and
 * CreateChannelMixer refuses to work until then. Each mixer gets the descriptor's settings merged
 * with the channel's.
 */
#include "ChannelMixerPlugin.h"

#include <dlfcn.h>

#include <sstream>

#include "ChannelMixer.h"
#include "ConfigurationSettings.h"
#include "ExecutableUtils.h"
#include "Log.h"
#include "LoggingOptions.h"
#include "Logger.h"
#include "PathUtils.h"

namespace {

// The directories a plug-in may come from: relative entries would make the library depend on the
// working directory, so only absolute ones are kept.
std::vector<std::string> AbsoluteDirectories(const std::vector<std::string>& directories) {
    std::vector<std::string> kept;
    for (const std::string& directory : directories) {
        if (IsAbsolutePath(directory)) {
            kept.push_back(directory);
        } else {
            QZLOG_VERBOSE("Not searching relative directory '%s' for channel mixer plugins", directory.c_str());
        }
    }
    return kept;
}

}  // namespace

ChannelMixerPlugin::ChannelMixerPlugin(const ChannelMixerDescriptor* descriptor,
                                       const std::vector<std::string>& searchDirectories)
    : descriptor(descriptor) {
    std::string error;
    // A refused name still yields a SharedLibrary, with no extensions or directories to search. So
    // library is never null, and Init reports that the library is missing.
    if (IsPlainLibraryName(descriptor->SharedObject, error)) {
        library = std::make_unique<SharedLibrary>(descriptor->SharedObject, GetSharedLibraryExtensions(),
                                                  AbsoluteDirectories(searchDirectories));
    } else {
        QZLOG_ERROR("Channel mixer %s: refusing SharedObject '%s': %s", descriptor->Name.c_str(),
                    descriptor->SharedObject.c_str(), error.c_str());
        library = std::make_unique<SharedLibrary>(descriptor->SharedObject, std::vector<std::string>{},
                                                  std::vector<std::string>{});
    }
}

// The table's functions live in the library, which the member's destructor unloads last.
ChannelMixerPlugin::~ChannelMixerPlugin() = default;

bool ChannelMixerPlugin::IsPlainLibraryName(const std::string& sharedObject, std::string& error) {
    // The checks run in order: a path separator first, then ".." anywhere (so "lib..so" is refused
    // too), then an empty name or ".".
    if (sharedObject.find('/') != std::string::npos || sharedObject.find('\\') != std::string::npos) {
        error = "it names a directory; plug-ins load only from the program's own directory";
        return false;
    }
    if (sharedObject.find("..") != std::string::npos) {
        error = "it holds \"..\"";
        return false;
    }
    if (sharedObject.empty() || sharedObject == ".") {
        error = "it is not a library name";
        return false;
    }
    return true;
}

bool ChannelMixerPlugin::Init() {
    if (!library->IsLoaded()) {
        QZLOG_ERROR("Failed to initialize ChannelMixerPlugin %s due to missing library %s", descriptor->Name.c_str(),
                    descriptor->SharedObject.c_str());
        return false;
    }
    // The pointer stays valid while the library keeps its name, which Init does not change.
    const char* name = library->GetName().c_str();
    auto entry = library->ResolveSymbol<GetChannelMixerPluginInterfaceFunction>(CHANNEL_MIXER_PLUGIN_ENTRY_NAME);
    if (entry == nullptr) {
        QZLOG_ERROR("Library %s does not export GetChannelMixerPluginInterface", name);
        return false;
    }
    const IChannelMixerPluginInterface* candidate = entry();
    if (candidate == nullptr) {
        QZLOG_WARNING("Library %s returned a nullptr IChannelMixerPluginInterface; ignoring", name);
        return false;
    }
    // The size is compared before any function pointer is read, so a table of another layout is
    // refused before its members are used.
    if (candidate->size != kChannelMixerPluginInterfaceSize) {
        QZLOG_ERROR("Library %s returned an unexpectedly sized IChannelMixerPluginInterface (%u vs %u); ignoring", name,
                    candidate->size, kChannelMixerPluginInterfaceSize);
        return false;
    }
    // These four are required because each is later called without a null check.
    if (candidate->version == nullptr || candidate->initLogging == nullptr || candidate->create == nullptr ||
        candidate->destroy == nullptr) {
        QZLOG_ERROR("Library %s returned an incompletely populated IChannelMixerPluginInterface; ignoring", name);
        return false;
    }
    const int32_t version = candidate->version();
    if (version != kChannelMixerPluginVersion) {
        QZLOG_ERROR("Library %s implements a different plugin version (%d) than expected (%d); ignoring", name,
                    version, kChannelMixerPluginVersion);
        return false;
    }
    // The words form a conventional argv: a placeholder program name, the library's name, then the
    // logging arguments.
    std::vector<std::string> words = {"dummy", library->GetName()};
    for (const std::string& word : GetLoggingArguments(GetLogger())) {
        words.push_back(word);
    }
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change until initLogging returns.
    // The trailing null is not counted in argc.
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    // A false return from the plug-in's initLogging rejects the plug-in like any failed check.
    if (!candidate->initLogging(static_cast<int32_t>(words.size()), argv.data())) {
        QZLOG_ERROR("Library %s failed to initialize logging arguments; ignoring", name);
        return false;
    }
    // Channel data the plug-in made can outlive the plug-in (the latest data of a channel, a
    // client's copy), and its code must stay mapped as long as such data may be released.
    ::dlopen(library->GetName().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE);
    table = candidate;
    return true;
}

std::unique_ptr<ChannelMixer> ChannelMixerPlugin::CreateChannelMixer(const std::string& channelName,
                                                                     const ConfigurationSettingsMap& channelSettings,
                                                                     TSYState* state) {
    if (table == nullptr) {
        QZLOG_ERROR("Failed to create channel mixer, need to call Init() first");
        return nullptr;
    }
    // Channel settings override the mixer's: mixer {gain=1, mode=a} with channel {gain=2} gives
    // {gain=2, mode=a}.
    ConfigurationSettingsMap settings = descriptor->Settings;
    for (const auto& entry : channelSettings) {
        settings[entry.first] = entry.second;
    }
    // Every message names itself, so a mixer can read a setting without its map key.
    for (auto& entry : settings) {
        entry.second.set_name(entry.first);
    }
    // The mixer registers with the state as it is made. If instance creation fails below,
    // returning null destroys it and it unregisters.
    auto mixer = std::make_unique<ChannelMixer>(table, state, channelName);
    // The settings text is built only at verbosity 4 or more, and it lists the channel's own
    // settings, not the merged ones.
    if (GetLogger().GetVerbosity() >= 4) {
        std::ostringstream text;
        for (const auto& entry : channelSettings) {
            text << entry.first << "=" << ConfigurationSettingToString(entry.second) << "\n";
        }
        QZLOG_VERBOSE("Creating channel mixer %s for channel %s with settings %s", descriptor->Name.c_str(),
                      channelName.c_str(), text.str().c_str());
    }
    // The descriptor's Name is passed to create as the mixer name.
    if (!mixer->CreateInstance(descriptor->Name, settings)) {
        QZLOG_ERROR("Failed to initialize plugin from library %s returned for channel %s", library->GetName().c_str(),
                    channelName.c_str());
        return nullptr;
    }
    return mixer;
}
