/*
 * Keeps a registered SDK application's name beside the pid held by the base, and renders both as
 * text or as a description message.
 */
#include "QZSDKApplication.h"

QZSDKApplication::QZSDKApplication(const std::string& name, int32_t pid) : BaseApplication(pid), name(name) {}

std::string QZSDKApplication::ToString() {
    return name + " pid " + std::to_string(GetPid());
}

qz::descriptors::data::QZSDKApplicationDescription QZSDKApplication::GetDescription() const {
    qz::descriptors::data::QZSDKApplicationDescription description;
    description.set_name(name);
    description.set_pid(GetPid());
    return description;
}
