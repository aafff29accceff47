/*
 * ProcessManifest reads a JSON file and dispatches on its ManifestType to one of four processors,
 * which fill members of this object: channel descriptors with their default producer mappings,
 * mixer descriptors, device application descriptors, or the device property registry. A channel,
 * mixer or application manifest replaces the earlier descriptors of its kind. A property manifest
 * adds to the existing registry and refuses struct types or groups whose names it already holds.
 * Channel message mappings in property groups are checked against the channel descriptors held at
 * that moment, so the channel manifest has to be processed first. Reset empties everything, and
 * TakeDevicePropertyRegistry hands the registry out and leaves an empty one.
 */
#include "TSYManifestProcessor.h"

#include <cctype>
#include <set>

#include "ConfigurationSettings.h"
#include "JsonUtils.h"
#include "Log.h"
#include "PropertyManifestParser.h"
#include "StopRequest.h"
#include "VariantConversions.h"

namespace {

// The member, or null when `object` is not an object or lacks it: the JSON library throws when
// asked for a member of anything else, and a malformed manifest must only be refused.
const Json::Value& Member(const Json::Value& object, const char* key) {
    // Returned by reference for every miss, so it is static and lives for the whole program.
    static const Json::Value kNull;
    if (!object.isObject()) {
        return kNull;
    }
    // The key range is computed from the terminating zero, so a key cannot contain an embedded
    // zero byte.
    const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
    return member != nullptr ? *member : kNull;
}

// Reads an optional boolean member. False (after an error record) when it holds something else.
bool ReadFlag(const std::string& context, const Json::Value& object, const char* key, bool& flag) {
    const Json::Value& value = Member(object, key);
    // A missing member leaves flag unchanged, so the default set before the call stays in effect.
    if (value.isNull()) {
        return true;
    }
    if (!value.isBool()) {
        QZLOG_ERROR("expected boolean for %s.%s field", context.c_str(), key);
        return false;
    }
    // The flag is written only after the type check, so a refused value never changes it.
    flag = value.asBool();
    return true;
}

// A text value, or a number or boolean written out.
bool TextOf(const Json::Value& value, std::string& text) {
    if (value.isString() || value.isNumeric() || value.isBool()) {
        // Numbers and booleans come out as their written form. Example: 8080 gives "8080" and true
        // gives "true".
        text = value.asString();
        return true;
    }
    return false;
}

// A suffix gets a leading period unless it has one (an empty suffix becomes ".").
std::string WithLeadingPeriod(const std::string& suffix) {
    // Example: "x" gives ".x", ".x" stays as it is, and "" gives ".".
    return !suffix.empty() && suffix[0] == '.' ? suffix : "." + suffix;
}

// Logs a plain warning record (the message text alone).
#define LOG_PLAIN_WARNING(...)                                                                            \
    do {                                                                                                  \
        if (GetLogger().GetVerbosity() >= 2) {                                                            \
            Log(true, "", __FILE__, __LINE__, "TSYManifestProcessor::ProcessTSYDevicePropertyManifest", 2, \
                __VA_ARGS__);                                                                             \
        }                                                                                                 \
    } while (0)

}  // namespace

// The registry starts out allocated, because the property processors dereference it without a
// check.
TSYManifestProcessor::TSYManifestProcessor() : deviceProperties(std::make_unique<DevicePropertyRegistry>()) {}

TSYManifestProcessor::~TSYManifestProcessor() = default;

void TSYManifestProcessor::Reset() {
    deviceApplicationDescriptors.clear();
    channelDescriptors.clear();
    defaultChannelMappings.clear();
    mixerDescriptors.clear();
    // A fresh registry is created rather than cleared, so a registry handed out earlier is not
    // touched.
    deviceProperties = std::make_unique<DevicePropertyRegistry>();
}

std::unique_ptr<DevicePropertyRegistry> TSYManifestProcessor::TakeDevicePropertyRegistry() {
    // The replacement keeps the invariant that deviceProperties is never null after a take.
    std::unique_ptr<DevicePropertyRegistry> taken = std::move(deviceProperties);
    deviceProperties = std::make_unique<DevicePropertyRegistry>();
    return taken;
}

bool TSYManifestProcessor::ProcessManifest(const std::string& path) {
    if (path.empty()) {
        // An empty path loads nothing and counts as success.
        return true;
    }
    QZLOG_VERBOSE("Loading manifest %s", path.c_str());
    Json::Value root;
    // A stop signal is honoured between the files of a manifest and its includes.
    if (!GetJsonRootOfFile(path, root, &StopRequest::IsRequested)) {
        QZLOG_ERROR("Failed to parse manifest");
        return false;
    }
    const Json::Value& type = Member(root, "ManifestType");
    if (type.isNull()) {
        QZLOG_ERROR("Manifest does not contain a ManifestType field which is required");
        return false;
    }
    std::string typeText;
    // A ManifestType that is not text is written out in JSON form, only so the error below can
    // show it.
    if (!TextOf(type, typeText)) {
        typeText = type.toStyledString();
    }
    // Set before dispatch so the replacement warnings can name the file.
    currentManifest = path;
    if (typeText == "TSYChannel") {
        return ProcessTSYChannelManifest(root);
    }
    if (typeText == "TSYChannelMixer") {
        return ProcessTSYChannelMixerManifest(root);
    }
    if (typeText == "TSYDeviceApplication") {
        return ProcessTSYDeviceApplicationManifest(root);
    }
    if (typeText == "TSYDeviceProperties") {
        return ProcessTSYDevicePropertyManifest(root);
    }
    QZLOG_ERROR("Invalid Manifest type %s", typeText.c_str());
    return false;
}

bool TSYManifestProcessor::ProcessTSYChannelManifest(const Json::Value& root) {
    // Replacement happens as soon as the new manifest is seen, so a channel manifest with no
    // Channels still empties the earlier list.
    if (!channelDescriptors.empty()) {
        QZLOG_WARNING("Channel manifest %s replaces the channels of an earlier channel manifest",
                      currentManifest.c_str());
        channelDescriptors.clear();
    }
    const Json::Value& channels = Member(root, "Channels");
    // A missing, non-array or empty Channels member is accepted and adds nothing.
    if (!channels.isArray() || channels.empty()) {
        return true;
    }
    for (const Json::Value& element : channels) {
        // Fields the manifest omits keep these placeholder values; the two flags default to not
        // resizable and user visible.
        ChannelDescriptor descriptor("undefined", "undefined", "undefined", "undefined", false, true);
        const Json::Value& name = Member(element, "ChannelName");
        if (!name.isString()) {
            QZLOG_ERROR("Channel does not contain the required ChannelName string field");
            return false;
        }
        descriptor.ChannelName = name.asString();
        const Json::Value& label = Member(element, "ChannelLabel");
        // The label falls back to the channel name.
        descriptor.ChannelLabel = label.isString() ? label.asString() : descriptor.ChannelName;
        const Json::Value& type = Member(element, "ChannelType");
        if (!type.isString()) {
            QZLOG_ERROR("Channel does not contain a required ChannelType string field");
            return false;
        }
        descriptor.ChannelType = type.asString();
        const std::string context = "Channel '" + descriptor.ChannelName + "'";
        const Json::Value& mixer = Member(element, "Mixer");
        const Json::Value& mixerSettings = Member(element, "MixerSettings");
        // MixerSettings is read only together with a string Mixer; otherwise it is ignored with a
        // warning.
        if (mixer.isString()) {
            descriptor.Mixer = mixer.asString();
            if (!mixerSettings.isNull() &&
                !ConvertJsonObjectToConfigurationSettings("MixerSettings", mixerSettings, descriptor.MixerSettings)) {
                return false;
            }
        } else if (!mixerSettings.isNull()) {
            QZLOG_WARNING("MixerSettings is ignored without Mixer");
        }
        const Json::Value& producer = Member(element, "DefaultProducer");
        if (!producer.isNull()) {
            if (!producer.isString()) {
                QZLOG_ERROR("expected string for %s.DefaultProducer field", context.c_str());
                return false;
            }
            descriptor.DefaultProducer = producer.asString();
        }
        // Short-circuiting stops at the first bad flag, so UserVisible is not read after a bad
        // Resizable.
        if (!ReadFlag(context, element, "Resizable", descriptor.Resizable) ||
            !ReadFlag(context, element, "UserVisible", descriptor.UserVisible)) {
            return false;
        }
        channelDescriptors.push_back(std::make_unique<ChannelDescriptor>(descriptor));
        // Every channel adds a pair, and the producer name is empty when DefaultProducer is
        // absent.
        defaultChannelMappings.emplace_back(descriptor.ChannelName, descriptor.DefaultProducer);
    }
    return true;
}

bool TSYManifestProcessor::ProcessTSYChannelMixerManifest(const Json::Value& root) {
    // As with channels, the earlier mixers go as soon as a mixer manifest is seen.
    if (!mixerDescriptors.empty()) {
        QZLOG_WARNING("Channel mixer manifest %s replaces the mixers of an earlier channel mixer manifest",
                      currentManifest.c_str());
        mixerDescriptors.clear();
    }
    const Json::Value& mixers = Member(root, "Mixers");
    if (!mixers.isArray() || mixers.empty()) {
        return true;
    }
    for (const Json::Value& element : mixers) {
        // Only Name and SharedObject are required; Settings defaults to empty.
        ChannelMixerDescriptor descriptor("undefined", "undefined", {});
        const Json::Value& name = Member(element, "Name");
        if (!name.isString()) {
            QZLOG_ERROR("Mixer does not contain a required Name string field");
            return false;
        }
        descriptor.Name = name.asString();
        const Json::Value& library = Member(element, "SharedObject");
        if (!library.isString()) {
            QZLOG_ERROR("Mixer does not contain a required SharedObject string field");
            return false;
        }
        descriptor.SharedObject = library.asString();
        const Json::Value& settings = Member(element, "Settings");
        if (!settings.isNull()) {
            if (!ConvertJsonObjectToConfigurationSettings("Settings", settings, descriptor.Settings)) {
                return false;
            }
            // The object check comes after the conversion, so a non-object Settings is refused by
            // whichever of the two fails first.
            if (!settings.isObject()) {
                QZLOG_ERROR("Mixer contains unexpected Settings type (expected object)");
                return false;
            }
            // The mixer's own settings also carry their names.
            for (const std::string& member : settings.getMemberNames()) {
                qz::cfg::ConfigurationSetting setting;
                setting.set_name(member);
                if (!ConvertJsonToVariant("mixer setting '" + member + "'", settings[member], *setting.mutable_value())) {
                    return false;
                }
                // Each entry that the conversion above made is replaced by one that also carries
                // the member's name.
                descriptor.Settings[member] = setting;
            }
        }
        mixerDescriptors.push_back(std::make_unique<ChannelMixerDescriptor>(descriptor));
    }
    return true;
}

std::vector<std::string> TSYManifestProcessor::SplitLaunchCommand(const std::string& text) {
    std::vector<std::string> words;
    // An empty text gives no words at all.
    if (text.empty()) {
        return words;
    }
    std::string word;
    size_t position = 0;
    // Words split at any run of white space, and quotes are not treated specially. Example: "  a
    // b " gives "", "a" and "b", because the leading space pushes the still empty word before the
    // run is skipped.
    while (position < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[position]))) {
            words.push_back(word);
            word.clear();
            while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
                ++position;
            }
        } else {
            word += text[position++];
        }
    }
    // White space at the end adds no word; at the start it gives an empty first one.
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

bool TSYManifestProcessor::ProcessTSYDeviceApplicationManifest(const Json::Value& root) {
    // Earlier application descriptors are dropped as soon as this manifest is seen.
    if (!deviceApplicationDescriptors.empty()) {
        QZLOG_WARNING("Device application manifest %s replaces the applications of an earlier device application "
                      "manifest",
                      currentManifest.c_str());
        deviceApplicationDescriptors.clear();
    }
    const Json::Value& applications = Member(root, "DeviceApplications");
    if (!applications.isArray() || applications.empty()) {
        return true;
    }
    for (const Json::Value& element : applications) {
        DeviceApplicationDescriptor descriptor;
        const Json::Value& name = Member(element, "ApplicationName");
        if (!name.isString()) {
            QZLOG_ERROR("Application does not contain a required ApplicationName field");
            return false;
        }
        descriptor.ApplicationName = name.asString();
        const std::string context = "Application '" + descriptor.ApplicationName + "'";
        const Json::Value& command = Member(element, "LaunchCommand");
        if (command.isNull()) {
            QZLOG_ERROR("Application does not contain a required LaunchCommand field");
            return false;
        }
        // Array elements are taken word for word, with no splitting, so a word may contain spaces;
        // numbers and booleans are accepted as text.
        if (command.isArray()) {
            for (const Json::Value& word : command) {
                std::string text;
                if (!TextOf(word, text)) {
                    QZLOG_ERROR("expected string for each word of %s.LaunchCommand", context.c_str());
                    return false;
                }
                descriptor.LaunchWords.push_back(text);
            }
        } else {
            std::string text;
            if (!TextOf(command, text)) {
                QZLOG_ERROR("expected string or array of strings for %s.LaunchCommand field", context.c_str());
                return false;
            }
            // A single text is split at white space, so an argument with a space in it needs the
            // array form.
            descriptor.LaunchWords = SplitLaunchCommand(text);
        }
        // These defaults apply before the flags are read, so a missing flag keeps them: no auto
        // launch, user visible, single instance.
        descriptor.AutoLaunch = false;
        descriptor.UserVisible = true;
        descriptor.SingleInstance = true;
        if (!ReadFlag(context, element, "AutoLaunch", descriptor.AutoLaunch) ||
            !ReadFlag(context, element, "UserVisible", descriptor.UserVisible) ||
            !ReadFlag(context, element, "SingleInstance", descriptor.SingleInstance)) {
            return false;
        }
        descriptor.Label.clear();
        // Only descriptors marked this way pass the manifest check in the launch handler; the
        // empty Label also marks the application as local.
        descriptor.FromManifest = true;
        deviceApplicationDescriptors.push_back(std::make_unique<DeviceApplicationDescriptor>(descriptor));
    }
    return true;
}

bool TSYManifestProcessor::ProcessTSYDevicePropertyManifest(const Json::Value& root) {
    // The registry is not cleared here, so a second property manifest adds to the first.
    DevicePropertyRegistry& registry = *deviceProperties;

    const Json::Value& messageMappings = Member(root, "MessagePropertyMappings");
    if (!messageMappings.isNull()) {
        if (!messageMappings.isObject()) {
            QZLOG_ERROR("MessagePropertyMappings is not an object");
            return false;
        }
        QZLOG_VERBOSE("processing MessagePropertyMappings");
        for (const std::string& name : messageMappings.getMemberNames()) {
            auto mapping = std::make_unique<qz::cfg::MessagePropertyMapping>();
            mapping->set_name(name);
            if (!ProcessTSYMessagePropertyMapping("MessagePropertyMappings." + name, messageMappings[name], *mapping)) {
                return false;
            }
            registry.MessagePropertyMappings().Register(name, mapping.release());
        }
    }

    // A structure may be named as a type before its definition is read: by a simple type, by a
    // structure listed earlier, or by itself. Its name is known before anything that names a type.
    const Json::Value& structTypes = Member(root, "StructTypes");
    // This first pass only records names. Elements without a string Name are skipped here and are
    // refused later by the group parser.
    if (structTypes.isArray()) {
        for (const Json::Value& element : structTypes) {
            const Json::Value& name = Member(element, "Name");
            if (name.isString()) {
                registry.PropertyTypes().AddStructTypeName(name.asString());
            }
        }
    }

    // Property types are parsed after the struct names are known, so a type may name any of these
    // structures.
    if (!ParsePropertyTypes(root, registry.PropertyTypes())) {
        return false;
    }

    // A StructTypes that is not an array was ignored by the name pass and is refused here.
    if (!structTypes.isNull()) {
        if (!structTypes.isArray()) {
            QZLOG_ERROR("StructTypes is not an array");
            return false;
        }
        QZLOG_VERBOSE("processing StructTypes");
        for (const Json::Value& element : structTypes) {
            auto group = std::make_unique<qz::cfg::DevicePropertyGroup>();
            if (!ProcessTSYDevicePropertyGroup(element, *group)) {
                return false;
            }
            if (registry.StructTypes().Find(group->name()) != nullptr) {
                QZLOG_ERROR("Redefined StructType %s", group->name().c_str());
                return false;
            }
            // The name is copied before the call, because the order in which release() and name()
            // would run as arguments is unspecified.
            std::string name = group->name();
            registry.StructTypes().Register(name, group.release());
        }
    }

    // An unknown element type only logs a warning and does not fail the manifest.
    for (const qz::cfg::ArrayType* arrayType : registry.PropertyTypes().ArrayTypes().Values()) {
        if (!registry.IsKnownType(arrayType->element_type())) {
            LOG_PLAIN_WARNING("%s has undefined element type '%s'", ("DeviceProperties." + arrayType->name()).c_str(),
                              arrayType->element_type().c_str());
        }
    }

    const Json::Value& groups = Member(root, "PropertyGroups");
    // Without PropertyGroups the manifest ends here with success.
    if (groups.isNull()) {
        return true;
    }
    if (!groups.isArray()) {
        QZLOG_ERROR("DevicePropertyGroups is not an array");
        return false;
    }
    QZLOG_VERBOSE("processing PropertyGroups");
    for (const Json::Value& element : groups) {
        auto group = std::make_unique<qz::cfg::DevicePropertyGroup>();
        if (!ProcessTSYDevicePropertyGroup(element, *group)) {
            return false;
        }
        if (registry.PropertyGroups().Find(group->name()) != nullptr) {
            QZLOG_ERROR("Redefined DevicePropertyGroup %s", group->name().c_str());
            return false;
        }
        // Copied first for the same reason as the struct names above.
        std::string name = group->name();
        registry.PropertyGroups().Register(name, group.release());
    }
    return true;
}

bool TSYManifestProcessor::ProcessTSYDevicePropertyGroup(const Json::Value& value, qz::cfg::DevicePropertyGroup& group) {
    std::string name;
    // Name is required; the later TryGetStringField calls pass true and treat their field as
    // optional.
    if (!TryGetStringField("PropertyGroup", value, "Name", name)) {
        return false;
    }
    group.set_name(name);
    const std::string context = "PropertyGroup[" + name + "]";
    QZLOG_VERBOSE("processing %s...", context.c_str());

    std::string text;
    if (!TryGetStringField(context, value, "Label", text, true)) {
        return false;
    }
    // An empty or missing Label is made from the group name.
    group.set_label(text.empty() ? MakeLabelFromName(name) : text);
    if (!TryGetStringField(context, value, "Description", text, true)) {
        return false;
    }
    // Description is set whenever the member exists, so an explicit empty string is still
    // recorded.
    if (!Member(value, "Description").isNull()) {
        group.set_description(text);
    }
    if (!TryGetStringField(context, value, "PropertySheetName", text, true)) {
        return false;
    }
    if (!text.empty()) {
        group.set_property_sheet_name(text);
    }

    // Property names must be unique within one group; a repeat fails the whole group.
    std::set<std::string> seen;
    auto addProperty = [&](const Json::Value& json, const qz::cfg::CommonProperty& property) {
        if (!seen.insert(property.name()).second) {
            QZLOG_ERROR("Redefined DeviceProperty '%s' in group '%s'", property.name().c_str(), name.c_str());
            return false;
        }
        qz::cfg::DevicePropertyEntry* entry = group.add_properties();
        entry->set_name(property.name());
        qz::cfg::DeviceProperty* deviceProperty = entry->mutable_property();
        *deviceProperty->mutable_common_property() = property;
        std::string method;
        if (!TryGetStringField(context, json, "ReadOnlyMethod", method, true)) {
            return false;
        }
        if (!method.empty()) {
            deviceProperty->set_read_only_method(method);
        }
        if (!TryGetStringField(context, json, "ResetMethod", method, true)) {
            return false;
        }
        if (!method.empty()) {
            deviceProperty->set_reset_method(method);
        }
        if (!TryGetStringField(context, json, "PropertySheetName", method, true)) {
            return false;
        }
        if (!method.empty()) {
            deviceProperty->set_property_sheet_name(method);
        }
        return true;
    };
    // Properties are parsed against the registry's property types, which include the struct names
    // recorded earlier.
    if (!ParseProperties(context, value, "Properties", deviceProperties->PropertyTypes(), addProperty)) {
        return false;
    }

    const Json::Value& mappings = Member(value, "ChannelMessageMappings");
    if (mappings.isNull()) {
        return true;
    }
    if (!mappings.isArray()) {
        QZLOG_ERROR("No ChannelMessageMappings array in DevicePropertyGroup '%s'", name.c_str());
        return false;
    }
    for (Json::ArrayIndex i = 0; i < mappings.size(); ++i) {
        qz::cfg::ChannelMessageMapping* mapping = group.add_channel_message_mappings();
        if (!ProcessTSYChannelMessageMapping(context + ".ChannelMessageMapping#" + std::to_string(i), mappings[i],
                                             *mapping)) {
            // The entry that failed to parse is removed; entries parsed before it stay in the
            // group.
            group.mutable_channel_message_mappings()->RemoveLast();
            return false;
        }
    }
    return true;
}

bool TSYManifestProcessor::ProcessTSYChannelMessageMapping(const std::string& context, const Json::Value& value,
                                                           qz::cfg::ChannelMessageMapping& mapping) {
    // Bad names or message types set result to false without returning, so both problems are
    // logged; missing fields return at once.
    bool result = true;
    QZLOG_VERBOSE("processing %s", context.c_str());

    std::string channelName;
    if (!TryGetStringField(context, value, "ChannelName", channelName)) {
        return false;
    }
    mapping.set_channel_name(channelName);
    // Channel names may not contain a period, because suffixes built with a leading period are
    // appended to them.
    if (channelName.empty() || channelName.find('.') != std::string::npos) {
        QZLOG_ERROR("Invalid Channel Name '%s' in %s (no period expected)", channelName.c_str(), context.c_str());
        result = false;
    } else {
        bool known = false;
        // The whole list is scanned, so the mapping can only name channels from the channel
        // manifest that was processed before.
        for (const auto& descriptor : channelDescriptors) {
            known = known || descriptor->ChannelName == channelName;
        }
        if (!known) {
            QZLOG_ERROR("%s references unknown channel '%s'", context.c_str(), channelName.c_str());
            result = false;
        }
    }

    std::string messageType;
    if (!TryGetStringField(context, value, "ProtobufMessageType", messageType)) {
        return false;
    }
    mapping.set_protobuf_message_type(messageType);
    // Example: "pkg.Msg" passes, while "Msg", ".Msg" and "pkg." are refused.
    if (messageType.empty() || messageType.find('.') == std::string::npos || messageType.front() == '.' ||
        messageType.back() == '.') {
        QZLOG_ERROR("Invalid ProtobufMessageType '%s' in %s (needs a period, not at the beginning or end)",
                    messageType.c_str(), context.c_str());
        result = false;
    }

    const Json::Value& propertyMappings = Member(value, "MessagePropertyMapping");
    // A single string is the same as an array holding just that string; a missing member adds no
    // mappings.
    if (propertyMappings.isString()) {
        mapping.add_message_property_mappings(propertyMappings.asString());
    } else if (propertyMappings.isArray()) {
        for (Json::ArrayIndex i = 0; i < propertyMappings.size(); ++i) {
            if (!propertyMappings[i].isString()) {
                QZLOG_ERROR("Expected MessagePropertyMapping.%d to be a string in '%s'", static_cast<int>(i),
                            context.c_str());
                return false;
            }
            mapping.add_message_property_mappings(propertyMappings[i].asString());
        }
    } else if (!propertyMappings.isNull()) {
        QZLOG_ERROR("Expected MessagePropertyMapping string or string array in '%s'", context.c_str());
        return false;
    }

    std::string suffix;
    if (!TryGetStringField(context, value, "PropertySuffix", suffix, true)) {
        return false;
    }
    // Both optional suffixes get their leading period only when they are present and not empty.
    if (!suffix.empty()) {
        mapping.set_property_suffix(WithLeadingPeriod(suffix));
    }
    std::string field;
    if (!TryGetStringField(context, value, "ProtobufField", field, true)) {
        return false;
    }
    if (!field.empty()) {
        mapping.set_protobuf_field(WithLeadingPeriod(field));
    }
    return result;
}

bool TSYManifestProcessor::ProcessTSYMessagePropertyMapping(const std::string& context, const Json::Value& value,
                                                            qz::cfg::MessagePropertyMapping& mapping) {
    QZLOG_VERBOSE("processing %s", context.c_str());
    bool arrayOfObjects = value.isArray();
    // Every element is checked before any is added, so a mixed array adds nothing. An empty array
    // passes and gives no field mappings.
    for (Json::ArrayIndex i = 0; arrayOfObjects && i < value.size(); ++i) {
        arrayOfObjects = value[i].isObject();
    }
    if (!arrayOfObjects) {
        QZLOG_ERROR("Expected array of objects in %s", context.c_str());
        return false;
    }
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        qz::cfg::PropertyFieldMapping* fieldMapping = mapping.add_field_mappings();
        if (!ProcessTSYPropertyFieldMapping(context + "." + std::to_string(i), value[i], *fieldMapping)) {
            // The partly filled mapping is removed; mappings added before it stay.
            mapping.mutable_field_mappings()->RemoveLast();
            return false;
        }
    }
    return true;
}

bool TSYManifestProcessor::ProcessTSYPropertyFieldMapping(const std::string& context, const Json::Value& value,
                                                          qz::cfg::PropertyFieldMapping& mapping) {
    QZLOG_VERBOSE("processing %s", context.c_str());
    std::string suffix;
    if (!TryGetStringField(context, value, "PropertySuffix", suffix)) {
        return false;
    }
    // Both suffixes are required here; an empty one is stored as ".".
    mapping.set_property_suffix(WithLeadingPeriod(suffix));
    if (!TryGetStringField(context, value, "ProtobufFieldSuffix", suffix)) {
        return false;
    }
    mapping.set_protobuf_field_suffix(WithLeadingPeriod(suffix));
    return true;
}
