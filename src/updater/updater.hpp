// Self-update: the update manifest, the installer download and its start.
#pragma once

#include <string>

#include "common/records.hpp"
#include "common/result.hpp"
#include "lib/app_handle.hpp"

namespace ambrel {

Result<UpdateManifest> check_update(const std::string& manifest_url);
Result<UpdateInstallResult> download_and_install_update(AppHandle& app, const UpdateManifest& manifest);

}  // namespace ambrel
