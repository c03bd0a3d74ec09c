// The system credential store, keyed by service and user. The program only ever
// hands secrets to it: an entry is opened, its secret is set, and the entry is
// released. Storing again under the same service and user replaces the secret.
//
// Error texts are the store's own (on Linux: the Secret Service's D-Bus or
// libsecret message); where the desktop has no Secret Service, a Chinese text saying
// so (a keyring such as gnome-keyring is missing) comes before it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::platform {

class CredentialEntry {
public:
    CredentialEntry(CredentialEntry&&) noexcept;
    CredentialEntry& operator=(CredentialEntry&&) noexcept;
    ~CredentialEntry();

    // Sets the entry's secret, replacing any earlier one.
    Result<void> set_password(std::string_view secret);

    struct Impl;

private:
    explicit CredentialEntry(std::unique_ptr<Impl> impl);
    friend Result<CredentialEntry> open_credential_entry(std::string_view service,
                                                         std::string_view user);
    std::unique_ptr<Impl> impl_;
};

// Opens the entry for `service` and `user` (both taken byte for byte). Fails when
// the store cannot be reached.
Result<CredentialEntry> open_credential_entry(std::string_view service, std::string_view user);

}  // namespace ambrel::platform
