// Credential entries in the Secret Service (gnome-keyring, KWallet, ...) through
// libsecret. An entry is an item of the default collection with the attributes
// "service" and "username"; storing again replaces the item's secret.
#include <libsecret/secret.h>

#include "platform/credentials.hpp"

namespace ambrel::platform {
namespace {

const SecretSchema* entry_schema() {
    static const SecretSchema schema = {
        "com.tessaly.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

std::string take_error_text(GError* error, const char* fallback) {
    std::string text = (error && error->message) ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

struct CredentialEntry::Impl {
    SecretService* service = nullptr;
    std::string service_name;
    std::string user;
    ~Impl() {
        if (service) g_object_unref(service);
    }
};

CredentialEntry::CredentialEntry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CredentialEntry::CredentialEntry(CredentialEntry&&) noexcept = default;
CredentialEntry& CredentialEntry::operator=(CredentialEntry&&) noexcept = default;
CredentialEntry::~CredentialEntry() = default;

Result<CredentialEntry> open_credential_entry(std::string_view service, std::string_view user) {
    // Attributes travel as C strings: a NUL would silently cut the name short and
    // address another provider's entry.
    if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos) {
        return fail("the entry name holds a NUL character");
    }
    GError* error = nullptr;
    SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!proxy) return fail(take_error_text(error, "the Secret Service is not available"));
    auto impl = std::make_unique<CredentialEntry::Impl>();
    impl->service = proxy;
    impl->service_name = std::string(service);
    impl->user = std::string(user);
    return CredentialEntry(std::move(impl));
}

Result<void> CredentialEntry::set_password(std::string_view secret) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), impl_->service_name.data());
    g_hash_table_insert(attributes, const_cast<char*>("username"), impl_->user.data());
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = impl_->user + "@" + impl_->service_name;
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(impl_->service, entry_schema(), attributes,
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!stored) return fail(take_error_text(error, "the secret could not be stored"));
    return {};
}

}  // namespace ambrel::platform
