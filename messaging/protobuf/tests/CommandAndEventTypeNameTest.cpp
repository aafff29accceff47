// Every message of the property, sparse-device command, channel, record and event schemas is
// known on the wire by its full type name. Receivers pick the message to decode into by
// comparing that name, so names must be exact and unique, nested Reply and Error messages must
// exist where the protocol expects them, and each schema file must hold the agreed set.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireBytes.h"
#include "channels.pb.h"
#include "configurationsettings.pb.h"
#include "descriptors.pb.h"
#include "deviceproperties.pb.h"
#include "playbackcommands.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "properties.pb.h"
#include "recordercommands.pb.h"
#include "sharedmemorymanager.pb.h"
#include "sparsedevice.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"
#include "tsy.pb.h"
#include "tsyevents.pb.h"

namespace {

using google::protobuf::MessageLite;
using namespace wirebytes;

// Pairs each wire name with the schema file it belongs to and a prototype to create messages from;
// the tests and the lookup only read these entries after the table is built.
struct KnownType {
    // Schema file key without extension; the count test groups rows by this string, so a
    // misspelled key shows up there as an extra file with its own count.
    const char* file;
    // Full type name as GetTypeName reports it: the package, then the outer and nested message
    // names joined by dots, so the C++ class QuitDevice_Error is known on the wire as
    // "qz.sd.QuitDevice.Error".
    const char* fullName;
    // Points at the generated default instance, which the protobuf runtime owns for the whole
    // program; the table never deletes it and only reads from it or calls New on it.
    const MessageLite* prototype;
};

// Builds the table on the first call as a function-local static, so every later call and every
// test share one vector, and C++ runs that initialization once even across threads. Adding a
// message means adding a row here and raising its file's count in
// EachSchemaFileHoldsItsAgreedNumberOfMessages, or that test fails.
const std::vector<KnownType>& KnownTypes() {
    // Rows are grouped by schema file only for reading; nothing depends on their order except that
    // a lookup stops at the first matching name, and the uniqueness test keeps that match
    // unambiguous.
    static const std::vector<KnownType> types = {
        {"stats", "qz.st.CounterData", &qz::st::CounterData::default_instance()},
        {"stats", "qz.st.TimerData", &qz::st::TimerData::default_instance()},
        {"stats", "qz.st.StatsCollection", &qz::st::StatsCollection::default_instance()},
        {"timestamp", "qz.time.timestamp", &qz::time::timestamp::default_instance()},
        {"properties", "qz.cfg.StringList", &qz::cfg::StringList::default_instance()},
        {"properties", "qz.cfg.IntList", &qz::cfg::IntList::default_instance()},
        {"properties", "qz.cfg.FloatList", &qz::cfg::FloatList::default_instance()},
        {"properties", "qz.cfg.BoolList", &qz::cfg::BoolList::default_instance()},
        {"properties", "qz.cfg.NamedMapFieldEntry", &qz::cfg::NamedMapFieldEntry::default_instance()},
        {"properties", "qz.cfg.NamedMap", &qz::cfg::NamedMap::default_instance()},
        {"properties", "qz.cfg.NamedMapList", &qz::cfg::NamedMapList::default_instance()},
        {"properties", "qz.cfg.Variant", &qz::cfg::Variant::default_instance()},
        {"properties", "qz.cfg.Constant", &qz::cfg::Constant::default_instance()},
        {"properties", "qz.cfg.SimpleType", &qz::cfg::SimpleType::default_instance()},
        {"properties", "qz.cfg.Enumerant", &qz::cfg::Enumerant::default_instance()},
        {"properties", "qz.cfg.Enumeration", &qz::cfg::Enumeration::default_instance()},
        {"properties", "qz.cfg.ArrayType", &qz::cfg::ArrayType::default_instance()},
        {"properties", "qz.cfg.PropertyCategory", &qz::cfg::PropertyCategory::default_instance()},
        {"properties", "qz.cfg.CommonProperty", &qz::cfg::CommonProperty::default_instance()},
        {"properties", "qz.cfg.CommonPropertyInfo", &qz::cfg::CommonPropertyInfo::default_instance()},
        {"configurationsettings", "qz.cfg.ConfigurationSetting", &qz::cfg::ConfigurationSetting::default_instance()},
        {"configurationsettings", "qz.cfg.ConfigurationProperty", &qz::cfg::ConfigurationProperty::default_instance()},
        {"deviceproperties", "qz.cfg.DevicePropertyEntry", &qz::cfg::DevicePropertyEntry::default_instance()},
        {"deviceproperties", "qz.cfg.DevicePropertyGroup", &qz::cfg::DevicePropertyGroup::default_instance()},
        {"deviceproperties", "qz.cfg.DeviceProperty", &qz::cfg::DeviceProperty::default_instance()},
        {"deviceproperties", "qz.cfg.ChannelMessageMapping", &qz::cfg::ChannelMessageMapping::default_instance()},
        {"deviceproperties", "qz.cfg.MessagePropertyMapping", &qz::cfg::MessagePropertyMapping::default_instance()},
        {"deviceproperties", "qz.cfg.PropertyFieldMapping", &qz::cfg::PropertyFieldMapping::default_instance()},
        {"sparsedevice", "qz.sd.MonitorInfo", &qz::sd::MonitorInfo::default_instance()},
        {"sparsedevice", "qz.sd.ConfigurationPropertyInfo", &qz::sd::ConfigurationPropertyInfo::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetLogParameters", &qz::sd::GetLogParameters::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetLogParameters.Reply", &qz::sd::GetLogParameters_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.SetLogParameters", &qz::sd::SetLogParameters::default_instance()},
        {"sparsedevicerequests", "qz.sd.SetLogParameters.Reply", &qz::sd::SetLogParameters_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.RefreshDevice", &qz::sd::RefreshDevice::default_instance()},
        {"sparsedevicerequests", "qz.sd.RefreshDevice.Reply", &qz::sd::RefreshDevice_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.QuitDevice", &qz::sd::QuitDevice::default_instance()},
        {"sparsedevicerequests", "qz.sd.QuitDevice.Reply", &qz::sd::QuitDevice_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.QuitDevice.Error", &qz::sd::QuitDevice_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.QuitApplication", &qz::sd::QuitApplication::default_instance()},
        {"sparsedevicerequests", "qz.sd.QuitApplication.Reply", &qz::sd::QuitApplication_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.QuitApplication.Error", &qz::sd::QuitApplication_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.NotifyServerStopping", &qz::sd::NotifyServerStopping::default_instance()},
        {"sparsedevicerequests", "qz.sd.NotifyServerStopping.Reply", &qz::sd::NotifyServerStopping_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.NotifyServerStopping.Error", &qz::sd::NotifyServerStopping_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetConfigurationPropertyInfo", &qz::sd::GetConfigurationPropertyInfo::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetConfigurationPropertyInfo.Reply", &qz::sd::GetConfigurationPropertyInfo_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetConfigurationPropertyInfo.Error", &qz::sd::GetConfigurationPropertyInfo_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.SetDeviceConfiguration", &qz::sd::SetDeviceConfiguration::default_instance()},
        {"sparsedevicerequests", "qz.sd.SetDeviceConfiguration.Reply", &qz::sd::SetDeviceConfiguration_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.SetDeviceConfiguration.Error", &qz::sd::SetDeviceConfiguration_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.ResetDeviceConfiguration", &qz::sd::ResetDeviceConfiguration::default_instance()},
        {"sparsedevicerequests", "qz.sd.ResetDeviceConfiguration.Reply", &qz::sd::ResetDeviceConfiguration_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.ResetDeviceConfiguration.Error", &qz::sd::ResetDeviceConfiguration_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetDeviceConfiguration", &qz::sd::GetDeviceConfiguration::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetDeviceConfiguration.Reply", &qz::sd::GetDeviceConfiguration_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetDeviceConfiguration.Error", &qz::sd::GetDeviceConfiguration_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.DeserializeDeviceConfiguration", &qz::sd::DeserializeDeviceConfiguration::default_instance()},
        {"sparsedevicerequests", "qz.sd.DeserializeDeviceConfiguration.Reply", &qz::sd::DeserializeDeviceConfiguration_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.SerializeDeviceConfiguration", &qz::sd::SerializeDeviceConfiguration::default_instance()},
        {"sparsedevicerequests", "qz.sd.SerializeDeviceConfiguration.Reply", &qz::sd::SerializeDeviceConfiguration_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.DeviceConfigurationData", &qz::sd::DeviceConfigurationData::default_instance()},
        {"sparsedevicerequests", "qz.sd.DeserializeMultiDeviceConfiguration", &qz::sd::DeserializeMultiDeviceConfiguration::default_instance()},
        {"sparsedevicerequests", "qz.sd.DeserializeMultiDeviceConfiguration.Reply", &qz::sd::DeserializeMultiDeviceConfiguration_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.SerializeMultiDeviceConfiguration", &qz::sd::SerializeMultiDeviceConfiguration::default_instance()},
        {"sparsedevicerequests", "qz.sd.SerializeMultiDeviceConfiguration.Reply", &qz::sd::SerializeMultiDeviceConfiguration_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.SetDeviceMaximumUpdateRate", &qz::sd::SetDeviceMaximumUpdateRate::default_instance()},
        {"sparsedevicerequests", "qz.sd.SetDeviceMaximumUpdateRate.Reply", &qz::sd::SetDeviceMaximumUpdateRate_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetDeviceMaximumUpdateRate", &qz::sd::GetDeviceMaximumUpdateRate::default_instance()},
        {"sparsedevicerequests", "qz.sd.GetDeviceMaximumUpdateRate.Reply", &qz::sd::GetDeviceMaximumUpdateRate_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.SparseDeviceRequestReplyPipe", &qz::sd::SparseDeviceRequestReplyPipe::default_instance()},
        {"sparsedevicerequests", "qz.sd.StartRecording", &qz::sd::StartRecording::default_instance()},
        {"sparsedevicerequests", "qz.sd.StartRecording.Reply", &qz::sd::StartRecording_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.StartRecording.Error", &qz::sd::StartRecording_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.StopRecording", &qz::sd::StopRecording::default_instance()},
        {"sparsedevicerequests", "qz.sd.StopRecording.Reply", &qz::sd::StopRecording_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.StopRecording.Error", &qz::sd::StopRecording_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.StartPlayback", &qz::sd::StartPlayback::default_instance()},
        {"sparsedevicerequests", "qz.sd.StartPlayback.Reply", &qz::sd::StartPlayback_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.StartPlayback.Error", &qz::sd::StartPlayback_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.StopPlayback", &qz::sd::StopPlayback::default_instance()},
        {"sparsedevicerequests", "qz.sd.StopPlayback.Reply", &qz::sd::StopPlayback_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.StopPlayback.Error", &qz::sd::StopPlayback_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.RequestStats", &qz::sd::RequestStats::default_instance()},
        {"sparsedevicerequests", "qz.sd.RequestStats.Reply", &qz::sd::RequestStats_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.RequestStats.Error", &qz::sd::RequestStats_Error::default_instance()},
        {"sparsedevicerequests", "qz.sd.EnableAutomaticStatsCollection", &qz::sd::EnableAutomaticStatsCollection::default_instance()},
        {"sparsedevicerequests", "qz.sd.EnableAutomaticStatsCollection.Reply", &qz::sd::EnableAutomaticStatsCollection_Reply::default_instance()},
        {"sparsedevicerequests", "qz.sd.EnableAutomaticStatsCollection.Error", &qz::sd::EnableAutomaticStatsCollection_Error::default_instance()},
        {"playbackcommands", "qz.sd.GetPlaybackStatus", &qz::sd::GetPlaybackStatus::default_instance()},
        {"playbackcommands", "qz.sd.GetPlaybackStatus.Reply", &qz::sd::GetPlaybackStatus_Reply::default_instance()},
        {"playbackcommands", "qz.sd.GetPlaybackArchivePath", &qz::sd::GetPlaybackArchivePath::default_instance()},
        {"playbackcommands", "qz.sd.GetPlaybackArchivePath.Reply", &qz::sd::GetPlaybackArchivePath_Reply::default_instance()},
        {"playbackcommands", "qz.sd.LoadPlaybackArchive", &qz::sd::LoadPlaybackArchive::default_instance()},
        {"playbackcommands", "qz.sd.LoadPlaybackArchive.Reply", &qz::sd::LoadPlaybackArchive_Reply::default_instance()},
        {"playbackcommands", "qz.sd.LoadPlaybackArchive.Error", &qz::sd::LoadPlaybackArchive_Error::default_instance()},
        {"playbackcommands", "qz.sd.UnloadPlaybackArchive", &qz::sd::UnloadPlaybackArchive::default_instance()},
        {"playbackcommands", "qz.sd.UnloadPlaybackArchive.Reply", &qz::sd::UnloadPlaybackArchive_Reply::default_instance()},
        {"playbackcommands", "qz.sd.UnloadPlaybackArchive.Error", &qz::sd::UnloadPlaybackArchive_Error::default_instance()},
        {"playbackcommands", "qz.sd.StartPlaybackArchive", &qz::sd::StartPlaybackArchive::default_instance()},
        {"playbackcommands", "qz.sd.StartPlaybackArchive.Reply", &qz::sd::StartPlaybackArchive_Reply::default_instance()},
        {"playbackcommands", "qz.sd.StartPlaybackArchive.Error", &qz::sd::StartPlaybackArchive_Error::default_instance()},
        {"playbackcommands", "qz.sd.StopPlaybackArchive", &qz::sd::StopPlaybackArchive::default_instance()},
        {"playbackcommands", "qz.sd.StopPlaybackArchive.Reply", &qz::sd::StopPlaybackArchive_Reply::default_instance()},
        {"playbackcommands", "qz.sd.StopPlaybackArchive.Error", &qz::sd::StopPlaybackArchive_Error::default_instance()},
        {"recordercommands", "qz.sd.GetRecordingStatus", &qz::sd::GetRecordingStatus::default_instance()},
        {"recordercommands", "qz.sd.GetRecordingStatus.Reply", &qz::sd::GetRecordingStatus_Reply::default_instance()},
        {"recordercommands", "qz.sd.GetRecordingArchivePath", &qz::sd::GetRecordingArchivePath::default_instance()},
        {"recordercommands", "qz.sd.GetRecordingArchivePath.Reply", &qz::sd::GetRecordingArchivePath_Reply::default_instance()},
        {"recordercommands", "qz.sd.StartRecordingArchive", &qz::sd::StartRecordingArchive::default_instance()},
        {"recordercommands", "qz.sd.StartRecordingArchive.Reply", &qz::sd::StartRecordingArchive_Reply::default_instance()},
        {"recordercommands", "qz.sd.StartRecordingArchive.Error", &qz::sd::StartRecordingArchive_Error::default_instance()},
        {"recordercommands", "qz.sd.StopRecordingArchive", &qz::sd::StopRecordingArchive::default_instance()},
        {"recordercommands", "qz.sd.StopRecordingArchive.Reply", &qz::sd::StopRecordingArchive_Reply::default_instance()},
        {"recordercommands", "qz.sd.StopRecordingArchive.Error", &qz::sd::StopRecordingArchive_Error::default_instance()},
        {"portablesharedmemoryconfiguration", "qz.tsy.TransmissionMethodFlat", &qz::tsy::TransmissionMethodFlat::default_instance()},
        {"portablesharedmemoryconfiguration", "qz.tsy.TransmissionMethodDelta", &qz::tsy::TransmissionMethodDelta::default_instance()},
        {"portablesharedmemoryconfiguration", "qz.tsy.TransmissionSettings", &qz::tsy::TransmissionSettings::default_instance()},
        {"portablesharedmemoryconfiguration", "qz.tsy.PortableSharedMemoryConfiguration", &qz::tsy::PortableSharedMemoryConfiguration::default_instance()},
        {"sharedmemorymanager", "qz.tsy.HeartbeatEvent", &qz::tsy::HeartbeatEvent::default_instance()},
        {"sharedmemorymanager", "qz.tsy.SharedMemoryModifiedEvent", &qz::tsy::SharedMemoryModifiedEvent::default_instance()},
        {"tsy", "qz.tsy.Error", &qz::tsy::Error::default_instance()},
        {"tsy", "qz.tsy.Empty", &qz::tsy::Empty::default_instance()},
        {"tsy", "qz.tsy.DeviceInfo", &qz::tsy::DeviceInfo::default_instance()},
        {"tsy", "qz.tsy.ChannelInfo", &qz::tsy::ChannelInfo::default_instance()},
        {"tsy", "qz.tsy.DeviceAndChannel", &qz::tsy::DeviceAndChannel::default_instance()},
        {"tsy", "qz.tsy.ServerHeartbeat", &qz::tsy::ServerHeartbeat::default_instance()},
        {"tsy", "qz.tsy.DeviceStatEntry", &qz::tsy::DeviceStatEntry::default_instance()},
        {"tsy", "qz.tsy.DevicePropertyInfo", &qz::tsy::DevicePropertyInfo::default_instance()},
        {"channels", "qz.ch.NamedChannelData", &qz::ch::NamedChannelData::default_instance()},
        {"channels", "qz.ch.IntegerChannelDataEvent", &qz::ch::IntegerChannelDataEvent::default_instance()},
        {"channels", "qz.ch.TimestampChannelDataEvent", &qz::ch::TimestampChannelDataEvent::default_instance()},
        {"channels", "qz.ch.ContributorInfo", &qz::ch::ContributorInfo::default_instance()},
        {"channels", "qz.ch.Vec3ChannelDataEvent", &qz::ch::Vec3ChannelDataEvent::default_instance()},
        {"channels", "qz.ch.QuatChannelDataEvent", &qz::ch::QuatChannelDataEvent::default_instance()},
        {"channels", "qz.ch.TransformChannelDataEvent", &qz::ch::TransformChannelDataEvent::default_instance()},
        {"channels", "qz.ch.IndexedTransformChannelDataEvent", &qz::ch::IndexedTransformChannelDataEvent::default_instance()},
        {"channels", "qz.ch.AudioBufferChannelDataEvent", &qz::ch::AudioBufferChannelDataEvent::default_instance()},
        {"channels", "qz.ch.AudioOutputStatusChannelDataEvent", &qz::ch::AudioOutputStatusChannelDataEvent::default_instance()},
        {"channels", "qz.ch.GraphicsContractChannelDataEvent", &qz::ch::GraphicsContractChannelDataEvent::default_instance()},
        {"channels", "qz.ch.HeadTrackingStateDataEvent", &qz::ch::HeadTrackingStateDataEvent::default_instance()},
        {"channels", "qz.ch.EyeTrackingStateDataEvent", &qz::ch::EyeTrackingStateDataEvent::default_instance()},
        {"channels", "qz.ch.HandTrackingDataEvent", &qz::ch::HandTrackingDataEvent::default_instance()},
        {"channels", "qz.ch.HandTrackingKeypoint", &qz::ch::HandTrackingKeypoint::default_instance()},
        {"channels", "qz.ch.HandTrackingKeypointDataEvent", &qz::ch::HandTrackingKeypointDataEvent::default_instance()},
        {"channels", "qz.ch.PcfDataEvent", &qz::ch::PcfDataEvent::default_instance()},
        {"channels", "qz.ch.InputControllerDataEvent", &qz::ch::InputControllerDataEvent::default_instance()},
        {"channels", "qz.ch.FeatureChannelDataEvent", &qz::ch::FeatureChannelDataEvent::default_instance()},
        {"channels", "qz.ch.ImageTargetResultDataEvent", &qz::ch::ImageTargetResultDataEvent::default_instance()},
        {"channels", "qz.ch.RaycastResultsDataEvent", &qz::ch::RaycastResultsDataEvent::default_instance()},
        {"channels", "qz.ch.LifecycleDataEvent", &qz::ch::LifecycleDataEvent::default_instance()},
        {"channels", "qz.ch.MeshInfoDataEvent", &qz::ch::MeshInfoDataEvent::default_instance()},
        {"channels", "qz.ch.MeshInfoDataEvent.BlockInfo", &qz::ch::MeshInfoDataEvent_BlockInfo::default_instance()},
        {"channels", "qz.ch.MeshDataEvent", &qz::ch::MeshDataEvent::default_instance()},
        {"channels", "qz.ch.MeshDataEvent.Block", &qz::ch::MeshDataEvent_Block::default_instance()},
        {"channels", "qz.ch.PlaneDataEvent", &qz::ch::PlaneDataEvent::default_instance()},
        {"channels", "qz.ch.PlaneDataEvent.Polygon", &qz::ch::PlaneDataEvent_Polygon::default_instance()},
        {"channels", "qz.ch.PlaneDataEvent.PlaneBoundary", &qz::ch::PlaneDataEvent_PlaneBoundary::default_instance()},
        {"channels", "qz.ch.PlaneDataEvent.PlaneBoundaries", &qz::ch::PlaneDataEvent_PlaneBoundaries::default_instance()},
        {"channels", "qz.ch.PlaneDataEvent.Plane", &qz::ch::PlaneDataEvent_Plane::default_instance()},
        {"channels", "qz.ch.SharedBufferChannelDataUpdatedEvent", &qz::ch::SharedBufferChannelDataUpdatedEvent::default_instance()},
        {"channels", "qz.ch.HelloDataEvent", &qz::ch::HelloDataEvent::default_instance()},
        {"channels", "qz.ch.ControllerSystemStateDataEvent", &qz::ch::ControllerSystemStateDataEvent::default_instance()},
        {"channels", "qz.ch.KeyboardDataEvent", &qz::ch::KeyboardDataEvent::default_instance()},
        {"channels", "qz.ch.KeyboardDataEvent.KeyUpDownData", &qz::ch::KeyboardDataEvent_KeyUpDownData::default_instance()},
        {"descriptors", "qz.descriptors.data.SparseDeviceDescription", &qz::descriptors::data::SparseDeviceDescription::default_instance()},
        {"descriptors", "qz.descriptors.data.ChannelDescription", &qz::descriptors::data::ChannelDescription::default_instance()},
        {"descriptors", "qz.descriptors.data.DeviceApplicationDescription", &qz::descriptors::data::DeviceApplicationDescription::default_instance()},
        {"descriptors", "qz.descriptors.data.QZSDKApplicationDescription", &qz::descriptors::data::QZSDKApplicationDescription::default_instance()},
        {"tsyevents", "qz.tsy.ServerStartedEvent", &qz::tsy::ServerStartedEvent::default_instance()},
        {"tsyevents", "qz.tsy.ServerStoppingEvent", &qz::tsy::ServerStoppingEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceRegisteredEvent", &qz::tsy::DeviceRegisteredEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceInitializedEvent", &qz::tsy::DeviceInitializedEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceUnregisteredEvent", &qz::tsy::DeviceUnregisteredEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceEvent", &qz::tsy::DeviceEvent::default_instance()},
        {"tsyevents", "qz.tsy.ChannelRegisteredEvent", &qz::tsy::ChannelRegisteredEvent::default_instance()},
        {"tsyevents", "qz.tsy.ChannelUnregisteredEvent", &qz::tsy::ChannelUnregisteredEvent::default_instance()},
        {"tsyevents", "qz.tsy.ChannelMappingChangedEvent", &qz::tsy::ChannelMappingChangedEvent::default_instance()},
        {"tsyevents", "qz.tsy.ServerSharedMemoryCreatedEvent", &qz::tsy::ServerSharedMemoryCreatedEvent::default_instance()},
        {"tsyevents", "qz.tsy.ServerSharedMemoryChangedEvent", &qz::tsy::ServerSharedMemoryChangedEvent::default_instance()},
        {"tsyevents", "qz.tsy.ServerSharedMemoryDeletedEvent", &qz::tsy::ServerSharedMemoryDeletedEvent::default_instance()},
        {"tsyevents", "qz.tsy.HelloEvent", &qz::tsy::HelloEvent::default_instance()},
        {"tsyevents", "qz.tsy.ChannelAbsoluteDataChangedEvent", &qz::tsy::ChannelAbsoluteDataChangedEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceApplicationRegisteredEvent", &qz::tsy::DeviceApplicationRegisteredEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceApplicationStartedEvent", &qz::tsy::DeviceApplicationStartedEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceApplicationUnregisteredEvent", &qz::tsy::DeviceApplicationUnregisteredEvent::default_instance()},
        {"tsyevents", "qz.tsy.DeviceApplicationCrashedEvent", &qz::tsy::DeviceApplicationCrashedEvent::default_instance()},
        {"tsyevents", "qz.tsy.QZSDKApplicationRegisteredEvent", &qz::tsy::QZSDKApplicationRegisteredEvent::default_instance()},
        {"tsyevents", "qz.tsy.QZSDKApplicationUnregisteredEvent", &qz::tsy::QZSDKApplicationUnregisteredEvent::default_instance()},
    };
    // Returns a reference to the static, so the loops below walk the same entries without copying
    // the vector.
    return types;
}

// The lookup a receiver performs: full type name to a fresh message, decoded only when the
// bytes are well formed and complete.
std::unique_ptr<MessageLite> DecodeByTypeName(const std::string& typeName, const std::string& bytes) {
    // Linear scan over the rows; the first row whose name equals typeName decides which message
    // type is created.
    for (const KnownType& type : KnownTypes()) {
        // Exact, case-sensitive comparison of std::string against the C string, so
        // "Vec3ChannelDataEvent" or "qz.sd.StopPlaybackArchive_Reply" never match: neither is a
        // full dotted name in the table.
        if (typeName == type.fullName) {
            // New creates an empty message of the prototype's concrete type, which is why callers
            // may cast the result back to the class registered under that name; the unique_ptr
            // owns it.
            std::unique_ptr<MessageLite> message(type.prototype->New());
            // ParseFromString rejects malformed bytes and, because it also checks that every
            // required field is set, bytes that parse but leave a required field out. Empty bytes
            // succeed for a type with no required fields, as the qz.sd.RequestStats case shows.
            if (!message->ParseFromString(bytes)) {
                // The partly filled message is released here; a failed parse and an unknown name
                // both give nullptr, so a caller cannot tell these two failures apart.
                return nullptr;
            }
            // Ownership of the decoded message moves to the caller.
            return message;
        }
    }
    // Reached only when no row's name matched typeName.
    return nullptr;
}

// Checks that every row's name agrees with the generated code, for both the prototype and a fresh
// instance, and that no name is listed twice.
TEST(CommandAndEventTypeNames, EveryTypeReportsItsFullNameOnce) {
    // Counts how often each name occurs across the table; a name absent from the map starts at
    // zero.
    std::map<std::string, int> seen;
    // Every row is checked, so one wrong entry fails the test with its name attached.
    for (const KnownType& type : KnownTypes()) {
        // The prototype must report exactly the name recorded in the row, which catches a typo in
        // the string or a row pointing at the wrong generated class.
        EXPECT_EQ(type.fullName, type.prototype->GetTypeName());
        // A fresh instance is checked as well, because DecodeByTypeName hands out instances made
        // by New rather than the prototype itself.
        std::unique_ptr<MessageLite> fresh(type.prototype->New());
        // Both instances must agree with the row for the decode test's name check to hold.
        EXPECT_EQ(type.fullName, fresh->GetTypeName());
        // The first occurrence raises the count from 0 to 1; a duplicate raises it to 2, fails,
        // and the streamed name shows which row to remove. A duplicate would otherwise be
        // unreachable, since the lookup stops at the first match.
        EXPECT_EQ(1, ++seen[type.fullName]) << type.fullName;
        // A default instance has nothing set and so writes nothing.
        EXPECT_EQ("", type.prototype->SerializePartialAsString()) << type.fullName;
    }
}

// Guards the agreed set of messages per schema file: a row added, removed or filed under the wrong
// key changes at least one count.
TEST(CommandAndEventTypeNames, EachSchemaFileHoldsItsAgreedNumberOfMessages) {
    // Maintained by hand; each value must equal the number of rows in KnownTypes that carry that
    // file key.
    const std::map<std::string, int> expected = {
        {"channels", 36},          {"tsyevents", 20},
        {"tsy", 8},                {"sparsedevicerequests", 59},
        {"descriptors", 4},        {"configurationsettings", 2},
        {"properties", 16},        {"deviceproperties", 6},
        {"portablesharedmemoryconfiguration", 4},
        {"sharedmemorymanager", 2}, {"timestamp", 1},
        {"playbackcommands", 16},  {"recordercommands", 10},
        {"stats", 3},              {"sparsedevice", 2},
    };
    // Built from the table by tallying rows per file key, so it always reflects the current rows.
    std::map<std::string, int> counted;
    // Every row contributes exactly one to its file's tally.
    for (const KnownType& type : KnownTypes()) {
        // operator[] inserts zero for a key not yet seen before incrementing, so an unexpected
        // file key shows up with count 1.
        ++counted[type.file];
    }
    // std::map equality compares keys and counts together, so an extra or missing file fails just
    // as a wrong number does.
    EXPECT_EQ(expected, counted);
}

// Drives DecodeByTypeName with valid and broken pairs of name and bytes, checking whether decoding
// succeeds and, when it does, that the message re-encodes to the same bytes.
TEST(CommandAndEventTypeNames, DecodesByFullTypeNameOnly) {
    // Reference payload with all three components set, so its bytes form a complete message that
    // decodes under its own name.
    qz::ch::Vec3ChannelDataEvent vec;
    vec.set_x(1.0f);
    vec.set_y(2.0f);
    vec.set_z(3.0f);
    // These bytes come from a complete message; the cases reuse them under several names to show
    // the name alone decides acceptance.
    const std::string vecBytes = vec.SerializeAsString();

    // One row per scenario: a label for failure output, the name and bytes handed to the decoder,
    // and the expected outcome.
    struct Case {
        // Streamed after each expectation so a failure names its scenario.
        const char* name;
        // Passed unchanged to DecodeByTypeName and compared against the decoded message's own
        // name.
        std::string typeName;
        // Raw wire bytes, built either by serializing a message or with the wirebytes field
        // helpers.
        std::string bytes;
        // True when a non-null message is expected.
        bool decodes;
    };
    // Each failing row changes one thing against a passing one: a rejected name with bytes that
    // would decode, or an accepted name with bytes lacking a required field. The last three rows
    // show StartRecording is rejected with field 1 alone while StartRecordingArchive accepts it,
    // so the two commands cannot stand in for each other.
    const std::vector<Case> cases = {
        {"payload under its own name", "qz.ch.Vec3ChannelDataEvent", vecBytes, true},
        {"unknown name", "qz.ch.Vec4ChannelDataEvent", vecBytes, false},
        {"short name is not a type name", "Vec3ChannelDataEvent", vecBytes, false},
        {"required field missing", "qz.ch.Vec3ChannelDataEvent", FloatField(1, 1.0f), false},
        {"field-less request from empty bytes", "qz.sd.RequestStats", "", true},
        {"nested reply uses a dot", "qz.sd.StopPlaybackArchive.Reply", VarintField(1, 1), true},
        {"underscore form is not a wire name", "qz.sd.StopPlaybackArchive_Reply", VarintField(1, 1), false},
        {"device request differs from archive command", "qz.sd.StartRecording",
         LengthField(1, "a") + LengthField(2, "dev"), true},
        {"archive command lacks nothing with pipes empty", "qz.sd.StartRecordingArchive", LengthField(1, "a"), true},
        {"device request lacks its device name", "qz.sd.StartRecording", LengthField(1, "a"), false},
    };
    // Cases run independently; EXPECT keeps going after a failure, so every broken row is reported
    // in one run.
    for (const Case& c : cases) {
        std::unique_ptr<MessageLite> decoded = DecodeByTypeName(c.typeName, c.bytes);
        // Compares success against expectation; the label identifies the row that failed.
        EXPECT_EQ(c.decodes, decoded != nullptr) << c.name;
        if (decoded) {
            // The decoded message must be of the requested type, not merely some type that
            // happened to accept the bytes.
            EXPECT_EQ(c.typeName, decoded->GetTypeName()) << c.name;
            // Re-encoding must give back the input bytes; hex strings make a mismatch readable.
            // The inputs list their fields in ascending number order, the order SerializeAsString
            // writes them, so a faithful decode reproduces them exactly, and empty input gives an
            // empty string on both sides.
            EXPECT_EQ(Hex(c.bytes), Hex(decoded->SerializeAsString())) << c.name;
        }
    }
}

// The named-data wrapper carries a payload by type name and bytes; a reader unwraps it with
// the same lookup, and a wrapper with only a channel name stands for a channel without data.
TEST(CommandAndEventTypeNames, NamedChannelDataUnwrapsByItsTypeName) {
    // Payload carried inside the wrapper; a negative value makes a sign error in the round trip
    // visible.
    qz::ch::IntegerChannelDataEvent payload;
    payload.set_value(-7);

    // The wrapper carries the payload as a name plus opaque bytes instead of as a typed field.
    qz::ch::NamedChannelData named;
    named.set_channel_name("Counter");
    // Records the full name "qz.ch.IntegerChannelDataEvent", so a reader can pass it straight back
    // to DecodeByTypeName.
    named.set_type_name(payload.GetTypeName());
    // The wrapper knows nothing of the payload's type beyond the name string set above.
    named.set_data(payload.SerializeAsString());
    // ASSERT stops the test here if the wrapper lacks a required field, because later steps
    // serialize it with SerializeAsString.
    ASSERT_TRUE(named.IsInitialized());

    // The outer event a receiver sees first; it is decoded by its own name before the payload
    // inside it.
    qz::tsy::ChannelAbsoluteDataChangedEvent event;
    *event.mutable_data() = named;
    // First lookup: decodes the outer event, which parses the nested wrapper along with it.
    std::unique_ptr<MessageLite> decodedEvent =
        DecodeByTypeName("qz.tsy.ChannelAbsoluteDataChangedEvent", event.SerializeAsString());
    // Stops the test before the cast below could dereference a null pointer.
    ASSERT_NE(nullptr, decodedEvent);
    // The cast matches the object's real type because DecodeByTypeName created it from the
    // prototype registered under this exact name.
    const auto& received = static_cast<const qz::tsy::ChannelAbsoluteDataChangedEvent&>(*decodedEvent);
    // Shows the wrapper's channel name survived the trip inside the event.
    EXPECT_EQ("Counter", received.data().channel_name());

    // Second lookup uses the name and bytes carried by the wrapper, the same path a reader takes
    // to unwrap channel data.
    std::unique_ptr<MessageLite> inner = DecodeByTypeName(received.data().type_name(), received.data().data());
    // A null here would mean the carried name was not a full type name in the table or the payload
    // bytes were damaged.
    ASSERT_NE(nullptr, inner);
    // Getting -7 back shows the payload bytes passed through both layers unchanged.
    EXPECT_EQ(-7, static_cast<const qz::ch::IntegerChannelDataEvent&>(*inner).value());

    // A wrapper with only its channel name, standing for a channel that has no data.
    qz::ch::NamedChannelData nameOnly;
    nameOnly.set_channel_name("Idle");
    // Being complete with just the channel name shows the type name and data fields are optional
    // in the wrapper.
    EXPECT_TRUE(nameOnly.IsInitialized());
    // Unset optional fields are not written, so the output is exactly one length-delimited field 1
    // holding "Idle".
    EXPECT_EQ(Hex(LengthField(1, "Idle")), Hex(nameOnly.SerializeAsString()));
    // has_ reports presence, so a reader can tell a wrapper without a payload from one whose
    // payload is empty.
    EXPECT_FALSE(nameOnly.has_type_name());
    // Same presence rule for the payload bytes: data was never set.
    EXPECT_FALSE(nameOnly.has_data());

    // Without its channel name neither the wrapper nor the event that carries it is complete.
    qz::tsy::ChannelAbsoluteDataChangedEvent nameless;
    // mutable_data creates the nested wrapper, so it exists with a type name but without its
    // channel name.
    nameless.mutable_data()->set_type_name("qz.ch.FeatureChannelDataEvent");
    // IsInitialized also checks required fields of nested messages, so the missing channel name
    // makes the whole event incomplete.
    EXPECT_FALSE(nameless.IsInitialized());
    // SerializePartialAsString writes the bytes without the required-field check that
    // SerializeAsString applies; the decoder's parse then rejects them because the nested channel
    // name is absent.
    EXPECT_EQ(nullptr, DecodeByTypeName("qz.tsy.ChannelAbsoluteDataChangedEvent", nameless.SerializePartialAsString()));
}

}  // namespace
