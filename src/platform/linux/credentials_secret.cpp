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

// No program owns the Secret Service's name on the session bus, and none is installed to
// be started for it (or the one installed could not start).
bool no_secret_service(const GError* error) {
    if (!error || error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            return true;
        default:
            return false;
    }
}

// The store's own text; where the desktop has no Secret Service, what is missing is said
// first, the system's text after it.
std::string take_error_text(GError* error, const char* fallback) {
    std::string text = (error && error->message) ? error->message : fallback;
    if (no_secret_service(error)) {
        text = "没有找到密钥环服务（Secret Service）：保存 API Key 需要桌面会话中的密钥环，"
               "如 gnome-keyring，请安装后重新登录再试。系统信息：" + text;
    }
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
