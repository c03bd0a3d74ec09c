#include "updater/updater.hpp"

namespace ambrel {

Result<UpdateManifest> check_update(const std::string&) {
    return fail("Self-update is not built yet");
}

Result<UpdateInstallResult> download_and_install_update(AppHandle&, const UpdateManifest&) {
    return fail("Self-update is not built yet");
}

}  // namespace ambrel
